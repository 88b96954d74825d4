// A modpack's override files ("overrides/" in its archive) copied over a server folder:
// never out of the folder, never what decides how the server starts, never over or in
// place of what the user excluded, not over the server's own icon when it has one, not the
// jars found to be client-only, never over or beside the server's world when it has one,
// and with the server's voice chat bind settings carried into the pack's copy of that file.
// The copies are made in the install's staging folder first and put in place together once
// the install's other steps have succeeded.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/planner_records.hpp"
#include "game/minecraft/install/install_context.hpp"
#include "game/minecraft/modpack/modpack_archive.hpp"
#include "game/minecraft/modpack/modpack_staging.hpp"

namespace vantrel::game::minecraft_modpack {

struct StagedOverride {
  std::string entry;        // the archive entry's name, backslashes read as "/"
  std::string relative;     // its place below the server folder, "/" between names
  std::string staged_name;  // its finished copy in the staging folder's "overrides"
};

// What putting the overrides in place will do, in archive order.
struct StagedOverrides {
  std::vector<StagedOverride> files;
  // Client-only override jars (relative paths) whose earlier copies go.
  std::vector<std::string> removals;
};

// Copies every override entry the server takes, in archive order, into the staging folder;
// the server folder is only read. Failure: "The modpack archive is damaged.", "The modpack's
// {} cannot be written: {}" or a settings file past its cap; what was staged goes with the
// staging folder.
[[nodiscard]] std::expected<StagedOverrides, std::string> stage_modpack_overrides(
    const MrpackArchive& archive, const std::filesystem::path& server_folder, const ModpackStaging& staging,
    std::string_view exclusions, bool custom_icon, const std::vector<std::string>& client_only_overrides,
    const minecraft_install::LogSink& log);

// Puts the staged overrides in place: every folder they need is made and checked before
// the first file is replaced, so a folder that cannot be made, or a folder where a file
// belongs, changes no file. Failure: "The modpack's {} cannot be written: {}".
[[nodiscard]] std::expected<void, std::string> place_modpack_overrides(const StagedOverrides& staged,
                                                                       const std::filesystem::path& server_folder,
                                                                       const ModpackStaging& staging,
                                                                       const minecraft_install::LogSink& log);

// The jars of the pack's "overrides/mods/" (sub-folders included), each with its file name,
// SHA-512 and own metadata. Failure: "The modpack archive is damaged.", "The modpack's {}
// cannot be read." or a jar's metadata file past its cap.
[[nodiscard]] std::expected<std::vector<core::minecraft::PackFile>, std::string> collect_override_jars(
    const MrpackArchive& archive);

}  // namespace vantrel::game::minecraft_modpack
