// Installing a Modrinth modpack (a .mrpack archive) into a server folder, the first step of
// a server install that names one; it answers with the loader and Minecraft version the
// pack needs. The archive is obtained and read, the pack's mods are planned with Modrinth's
// API, its overrides and its mods (checked against the digests its index publishes) made
// ready beside the server's files, and only then are both put in place, Geyser's settings
// applied, client-only mods that cannot work pruned, and what it placed recorded in the
// server's loader record.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/minecraft/planner_records.hpp"
#include "game/minecraft/install/install_context.hpp"
#include "game/protocol/modpack_request.hpp"

namespace vantrel::game::minecraft_modpack {

// The loader ("neoforge", "forge", "quilt" or "fabric"), Minecraft version and loader
// build the pack needs.
using ModpackLoaderInfo = core::minecraft::ModpackLoaderInfo;

using InstallMrpackFunction = std::function<std::expected<ModpackLoaderInfo, std::string>(
    const std::filesystem::path& server_folder, const protocol::ModpackRequest& request,
    const minecraft_install::LogSink& log, const minecraft_install::CancelCheck& cancel)>;

// Runs the modpack installer in force: the one built in, unless a test replaced it. Every
// line it logs begins with "[Modpack] "; a failure is one sentence for the user. A failure
// before the pack's files are put in place (a download, a cancel, a damaged archive) leaves
// the server folder as it was.
[[nodiscard]] std::expected<ModpackLoaderInfo, std::string> install_mrpack(
    const std::filesystem::path& server_folder, const protocol::ModpackRequest& request,
    const minecraft_install::LogSink& log, const minecraft_install::CancelCheck& cancel);

// Replaces the modpack installer for the whole process; an empty function restores the one
// built in.
void set_install_mrpack(InstallMrpackFunction installer);

// The answers to one step of the modpack planner, one per request in request order: a GET
// or a POST (tried four times, with the usual pauses) read as JSON; a download is refused.
// Failed lookups are logged.
[[nodiscard]] std::vector<core::minecraft::PlannerReply> answer_modpack_requests(
    const std::vector<core::minecraft::PlannerRequest>& requests, const minecraft_install::LogSink& log,
    const minecraft_install::CancelCheck& cancel);

// How many mod downloads run at once.
inline constexpr std::size_t kModpackDownloadsAtOnce = 4;

}  // namespace vantrel::game::minecraft_modpack
