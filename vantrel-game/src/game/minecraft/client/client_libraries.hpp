// The library step of a client install: every library of the version that applies to this
// computer placed under base/libraries, the missing or damaged ones downloaded by up to ten
// workers, and the native code of old-style natives jars unpacked flat into
// base/versions/{id}/natives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/library.hpp"
#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

// One library file to download.
struct LibraryJob {
  std::string name;  // for messages
  std::string url;
  std::filesystem::path path;
  std::optional<std::string> sha1;  // absent when the library has no artifact record
  std::uint64_t size = 0;           // 0: the artifact record gives none
};

// A library that did not arrive, with the download's message.
struct MissingLibrary {
  std::string name;
  std::filesystem::path path;
  std::string error;
};

// What a library that cannot be downloaded means for the install.
enum class MissingLibraryRule {
  // Nothing will make it later: the step fails.
  fail_install,
  // The version's processors may make it: the step reports it and hands it back, and the
  // install checks for it once they ran.
  leave_to_processors,
};

// Places the libraries: a file already there is kept only when its size and SHA-1 are those
// of its artifact record. Fails for a path that would leave the libraries folder, for
// anything on the natives road (a natives archive holding a file outside its folder
// included), and, under `fail_install`, for a library that could not be downloaded ("A
// library could not be downloaded: {name}: {error}", the first one recorded; the others are
// written on standard error before it). Under `leave_to_processors` each such library is
// written on standard error as one that Forge may make later and handed back.
[[nodiscard]] std::expected<std::vector<MissingLibrary>, std::string> install_client_libraries(
    const std::filesystem::path& base, std::string_view game_version, const ClientPlatform& platform,
    std::span<const core::minecraft::Library> libraries, std::string_view version_id, const ProgressContext& progress,
    MissingLibraryRule missing_rule);

// base/libraries/{relative}, with "\" read as "/" and empty and inner "." parts dropped. A
// path that is empty, begins with "/" or with a "." part, or holds a ".." part is refused:
// "A library's path would leave the libraries folder: {relative as given}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> library_path_in_folder(
    const std::filesystem::path& base, std::string_view relative);

// Whether library rules naming an OS by its base name match this computer: false only when
// the stored vanilla version file of `game_version` reads and its release time is before
// 2022-04-20T14:37:07Z.
[[nodiscard]] bool released_since_natives_cutoff(const std::filesystem::path& base, std::string_view game_version);

// The message of a library the install needs and could not download.
[[nodiscard]] std::string missing_library_message(const MissingLibrary& missing);

}  // namespace vantrel::game::minecraft_client
