// The compatibility pass over a client's Fabric mods: jars whose
// fabric.mod.json declares that it breaks another installed mod are rolled
// back, one release at a time, to a version published on Modrinth just before,
// when that lowers the conflicts and adds none. Each rollback is remembered in
// the mods manifest; conflicts left are warned about. The pass never fails the
// install.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/mods/fabric_compat.hpp"
#include "game/minecraft/client/client_mods.hpp"
#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

using core::minecraft::FabricModEntry;

inline constexpr std::string_view kModCandidatesFolder = ".vantrel-candidates";
// Candidate versions one pass may examine in all, and per rolled-back mod.
inline constexpr int kModCompatBudget = 8;
inline constexpr std::size_t kModCompatCandidatesPerMod = 3;

struct InstalledFabricMod {
  FabricModEntry info;
  ModFile file;
  std::string requestedUrl;
};

// A jar's fabric.mod.json with string `id` and `version` (and its `breaks` when
// an object); nothing for anything else.
[[nodiscard]] std::optional<FabricModEntry> read_fabric_mod_json(std::string_view jar_bytes);

// The mod as it lies in `mods_folder`; nothing when its jar or metadata cannot
// be read.
[[nodiscard]] std::optional<InstalledFabricMod> read_installed_fabric_mod(const std::filesystem::path &mods_folder,
                                                                          const ResolvedMod &mod);

// Runs the pass over the mods a sync resolved; lines go to `progress`.
void resolve_client_mods(const std::filesystem::path &instance, const std::vector<ResolvedMod> &resolved,
                         std::string_view loader, std::string_view minecraft_version,
                         const ProgressContext &progress = standard_error_progress());

}  // namespace vantrel::game::minecraft_client
