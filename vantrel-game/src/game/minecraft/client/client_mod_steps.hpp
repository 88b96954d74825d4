// The client's mod and modpack steps as the minecraft-client command calls them: the pack
// resolved and installed into the instance, the pack's excluded jars removed, the instance's
// mods brought in line with a list (with a compatibility pass for Fabric and Quilt), or a
// pack's listed mods downloaded. The steps in force are the client mods installer's own, with
// their lines on standard error; tests may put others in place through
// `set_client_mod_steps`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/mod_file.hpp"
#include "core/minecraft/planner_records.hpp"
#include "game/minecraft/client/client_modpack.hpp"
#include "game/minecraft/client/client_mods.hpp"

namespace vantrel::game::minecraft_client {

struct ClientModSteps {
  // The pack (a Modrinth link or a .mrpack file) obtained under the base folder and read,
  // once for both steps.
  std::function<std::expected<ClientModpack, std::string>(std::string_view modpack, const std::filesystem::path& base)>
      resolve_modpack;
  // The pack's files installed into the instance from what was read.
  std::function<std::expected<core::minecraft::ModpackRequirements, std::string>(const ClientModpack& pack,
                                                                                 const std::filesystem::path& instance)>
      install_modpack;
  // The named files removed from the instance's mods; reports each on standard error.
  std::function<void(const std::filesystem::path& instance, const std::vector<std::string>& names)> exclude_pack_mods;
  // The instance's mods brought in line with the list; gives what each request resolved to.
  std::function<std::expected<std::vector<ResolvedMod>, std::string>(const std::filesystem::path& instance,
                                                                     const std::vector<core::minecraft::ModFile>& mods)>
      sync_mods;
  // The Fabric and Quilt compatibility pass over the instance's mods.
  std::function<void(const std::filesystem::path& instance, const std::vector<ResolvedMod>& mods,
                     std::string_view loader, std::string_view game_version)>
      resolve_mods;
  // A pack's listed mods downloaded into the instance's mods, without a manifest.
  std::function<std::expected<void, std::string>(const std::filesystem::path& instance,
                                                 const std::vector<core::minecraft::ModFile>& mods)>
      download_mods;
};

// The steps in force.
[[nodiscard]] ClientModSteps client_mod_steps();

// Replaces the steps for the whole process; a step left empty keeps the one built in.
void set_client_mod_steps(ClientModSteps steps);

// The mods file's text as a JSON array of mods, or the reader's message.
[[nodiscard]] std::expected<std::vector<core::minecraft::ModFile>, std::string> read_client_mods_file(
    std::string_view text);

}  // namespace vantrel::game::minecraft_client
