// A modpack's override files ("overrides/" in its archive) copied over a server folder:
// never out of the folder, never what decides how the server starts, not what the user
// excluded, not over the server's own icon when it has one, not the jars found to be
// client-only, and with the server's voice chat bind settings carried into the pack's
// copy of that file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/planner_records.hpp"
#include "game/minecraft/install/install_context.hpp"
#include "game/minecraft/modpack/modpack_archive.hpp"

namespace vantrel::game::minecraft_modpack {

// Copies every override entry in archive order. Failure: "The modpack archive is damaged."
// or "The modpack's {} cannot be written: {}"; files written before it stay.
[[nodiscard]] std::expected<void, std::string> extract_modpack_overrides(
    const MrpackArchive& archive, const std::filesystem::path& server_folder, std::string_view exclusions,
    bool custom_icon, const std::vector<std::string>& client_only_overrides, const minecraft_install::LogSink& log);

// The jars of the pack's "overrides/mods/" (sub-folders included), each with its file name,
// SHA-512 and own metadata. Failure: "The modpack archive is damaged.", "The modpack's {}
// cannot be read." or a jar's metadata file past its cap.
[[nodiscard]] std::expected<std::vector<core::minecraft::PackFile>, std::string> collect_override_jars(
    const MrpackArchive& archive);

}  // namespace vantrel::game::minecraft_modpack
