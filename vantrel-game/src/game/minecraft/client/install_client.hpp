// Making one client version playable under the launcher's base folder: the version found in
// Modrinth's launcher metadata, the loader build chosen, the installed version file reused
// or rebuilt, then Java, the client jar, the libraries and natives, the game assets, the log
// configuration, the Forge installer's data files and the loader's processors, in that order.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json/record.hpp"
#include "core/minecraft/version_info.hpp"
#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

// Runs every step on the calling thread and gives the installed version, or the first
// step's error text. Sentences go to standard error, progress objects (with the flag on) to
// standard output. What earlier steps wrote stays when a later one fails.
[[nodiscard]] std::expected<InstalledVersion, std::string> install_client_version(const ClientInstallOptions& options,
                                                                                  const ProgressContext& progress);

// The Java for the client: none without a runtime folder; otherwise one of the major version
// the version's "javaVersion" names (8 when it names none), from the runtime folder or the
// preferred Java.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> resolve_client_java(
    const ClientInstallOptions& options, const core::json::OtherKeys& extra, const ProgressContext& progress);

// The client jar of the Minecraft version: a jar already there is kept when its size and
// SHA-1 are those the record gives (where it gives them), and downloaded again otherwise.
[[nodiscard]] std::expected<void, std::string> download_client_jar(const ClientInstallOptions& options,
                                                                   const core::minecraft::VersionInfo& version);

}  // namespace vantrel::game::minecraft_client
