// A modpack's .mrpack archive on this computer: found through Modrinth's API or taken from
// a link or the modpack cache, downloaded into the cache when no good copy is there,
// opened, and its modrinth.index.json read. Installs that share a cache take turns on one
// pack, so a pack is downloaded once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/json/value.hpp"
#include "core/minecraft/planner_records.hpp"
#include "game/minecraft/install/install_context.hpp"
#include "game/protocol/modpack_request.hpp"

struct zip;

namespace vantrel::game::minecraft_modpack {

// An opened .mrpack (a zip archive read through its central directory).
class MrpackArchive {
 public:
  MrpackArchive(MrpackArchive&& other) noexcept;
  MrpackArchive& operator=(MrpackArchive&& other) noexcept;
  MrpackArchive(const MrpackArchive&) = delete;
  MrpackArchive& operator=(const MrpackArchive&) = delete;
  ~MrpackArchive();

  [[nodiscard]] ::zip* get() const { return archive_; }

 private:
  friend std::expected<MrpackArchive, std::string> open_mrpack_archive(const std::filesystem::path& path);
  explicit MrpackArchive(::zip* archive) : archive_(archive) {}
  ::zip* archive_ = nullptr;
};

// The path of a readable archive for the request's modpack. A link or Modrinth page gives a
// copy in the cache (reused when it still matches its SHA-1, or opens when none is known);
// a local file must lie inside the cache folder, and its resolved path is given.
[[nodiscard]] std::expected<std::filesystem::path, std::string> obtain_modpack_archive(
    const protocol::ModpackRequest& request, const minecraft_install::LogSink& log,
    const minecraft_install::CancelCheck& cancel);

// "The modpack cannot be opened: {}" or "The modpack is not a readable .mrpack archive.".
[[nodiscard]] std::expected<MrpackArchive, std::string> open_mrpack_archive(const std::filesystem::path& path);

// The JSON value of the root entry "modrinth.index.json", whatever its type. An index that
// declares or inflates to more than 32 MiB is refused unread.
[[nodiscard]] std::expected<core::json::Value, std::string> read_modrinth_index(const MrpackArchive& archive);

// What the request's modpack needs, without a log and never cancelled.
[[nodiscard]] std::expected<core::minecraft::ModpackLoaderInfo, std::string> lookup_modpack_requirements(
    const protocol::ModpackRequest& request);

}  // namespace vantrel::game::minecraft_modpack
