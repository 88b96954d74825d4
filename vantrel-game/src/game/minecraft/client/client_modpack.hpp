// A client instance built from a Modrinth modpack: which Minecraft version and
// loader the pack needs, and the instance brought in line with it (its client
// files checked and downloaded from the hosts Modrinth allows, stale files
// pruned from the mods folders it fills, its override files copied). Nothing
// the pack names is written outside the instance folder, and no link there is
// written through.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/minecraft/planner_records.hpp"
#include "game/minecraft/client/install_options.hpp"
#include "game/minecraft/modpack/modpack_archive.hpp"

namespace vantrel::game::minecraft_client {

using core::minecraft::ModpackRequirements;

struct ModpackFileJob {
  std::filesystem::path target;  // inside the instance folder
  core::json::Value entry;       // the index's file entry
};

struct OverrideFile {
  std::string entryName;
  std::filesystem::path target;  // inside the instance folder
};

// A pack obtained and read: its archive and its index.
struct ObtainedModpack {
  minecraft_modpack::MrpackArchive archive;
  core::json::Value index;
};

// A pack as the command works with it: obtained and read once, then installed
// from what was read.
struct ClientModpack {
  std::string source;  // the link or file as given
  ModpackRequirements requirements;
  // What the install reads; absent in a pack that was never obtained.
  std::shared_ptr<const ObtainedModpack> contents;
};

// The Minecraft version and the loader (first non-empty of fabric-loader,
// quilt-loader, neoforge, forge; else "vanilla") of a modpack index.
[[nodiscard]] std::expected<ModpackRequirements, std::string> modpack_requirements(const core::json::Value &index);

// Obtains the pack through base/modpacks and reads what it needs.
[[nodiscard]] std::expected<ClientModpack, std::string> open_client_modpack(std::string_view modpack,
                                                                            const std::filesystem::path &base,
                                                                            const ProgressContext &status);

// False only for an entry whose env.client is "unsupported".
[[nodiscard]] bool modpack_file_for_client(const core::json::Value &entry);

// The override an archive entry stands for: "overrides/" or "client-overrides/"
// and a relative path that stays inside the instance.
[[nodiscard]] std::optional<OverrideFile> modpack_override_file(std::string_view entry_name,
                                                                const std::filesystem::path &instance);

// Brings the instance in line with the pack opened before; see the file
// comment. Gives what the pack needs.
[[nodiscard]] std::expected<ModpackRequirements, std::string> install_client_modpack(
    const ClientModpack &pack, const std::filesystem::path &instance, const ProgressContext &status);

}  // namespace vantrel::game::minecraft_client
