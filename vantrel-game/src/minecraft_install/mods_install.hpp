// The mod step of a server install: the Modrinth projects a request names, installed into
// the server's mods (or plugins) folder and recorded under "mods" in the loader record.
// This build carries the entry point only; the installer behind it comes with the mods
// planner, and until then the step fails with a message of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/planner_records.hpp"
#include "game/minecraft_install/install_context.hpp"
#include "game/protocol/minecraft_install.hpp"

namespace vantrel::game::minecraft_install {

using FailedMod = core::minecraft::FailedMod;

struct ModsInstallResult {
  std::vector<std::string> installed;
  std::vector<FailedMod> failed;

  friend bool operator==(const ModsInstallResult&, const ModsInstallResult&) = default;
};

using InstallMinecraftModsFunction = std::function<std::expected<ModsInstallResult, std::string>(
    const std::filesystem::path& server_folder, std::string_view loader, std::string_view mc_version,
    const protocol::ModsRequest& request, const LogSink& log, const CancelCheck& cancel)>;

// Runs the mods installer in force.
[[nodiscard]] std::expected<ModsInstallResult, std::string> install_minecraft_mods(
    const std::filesystem::path& server_folder, std::string_view loader, std::string_view mc_version,
    const protocol::ModsRequest& request, const LogSink& log, const CancelCheck& cancel);

// Replaces the mods installer for the whole process; an empty function restores the one
// built in ("Modrinth mods cannot be installed by this build yet.").
void set_install_minecraft_mods(InstallMinecraftModsFunction installer);

}  // namespace vantrel::game::minecraft_install
