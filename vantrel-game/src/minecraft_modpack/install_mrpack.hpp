// Installing a Modrinth modpack (a .mrpack archive) into a server folder, the first step of
// a server install that names one; it answers with the loader and Minecraft version the
// pack needs. This build carries the entry point only; the installer behind it comes with
// the modpack planner, and until then the step fails with a message of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/minecraft/planner_records.hpp"
#include "game/minecraft_install/install_context.hpp"
#include "game/protocol/modpack_request.hpp"

namespace vantrel::game::minecraft_modpack {

// The loader ("neoforge", "forge", "quilt" or "fabric"), Minecraft version and loader
// build the pack needs.
using ModpackLoaderInfo = core::minecraft::ModpackLoaderInfo;

using InstallMrpackFunction = std::function<std::expected<ModpackLoaderInfo, std::string>(
    const std::filesystem::path& server_folder, const protocol::ModpackRequest& request,
    const minecraft_install::LogSink& log, const minecraft_install::CancelCheck& cancel)>;

// Runs the modpack installer in force.
[[nodiscard]] std::expected<ModpackLoaderInfo, std::string> install_mrpack(
    const std::filesystem::path& server_folder, const protocol::ModpackRequest& request,
    const minecraft_install::LogSink& log, const minecraft_install::CancelCheck& cancel);

// Replaces the modpack installer for the whole process; an empty function restores the one
// built in ("Modrinth modpacks cannot be installed by this build yet.").
void set_install_mrpack(InstallMrpackFunction installer);

}  // namespace vantrel::game::minecraft_modpack
