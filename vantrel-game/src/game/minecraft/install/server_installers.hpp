// The per-loader installers of a Minecraft server folder: vanilla, Paper, Spigot and
// Bukkit (built with BuildTools), Fabric and Quilt (through their installer jars), Forge
// and NeoForge (through their installer jars and run scripts). Each keeps what the folder
// already holds when it fits, fetches or builds only what is missing, checks the outcome,
// and gives the jar to start and, for Forge and NeoForge, the launch arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/loader/version_sources.hpp"
#include "game/minecraft/install/install_context.hpp"
#include "game/protocol/minecraft_install.hpp"

namespace vantrel::game::minecraft_install {

struct ServerInstallInputs {
  std::filesystem::path server_folder;
  std::string loader;  // the loader word
  std::string mc_version;
  core::minecraft::ServerJarDownload mojang;  // Mojang's server jar of the version
  std::optional<std::string> loader_version;  // the effective loader build, if any
  std::string java_path;
  std::optional<protocol::JavaRequest> java;
  std::uint32_t memory_mb = 2048;
  LogSink log;
  CancelCheck cancel;
};

struct InstalledJar {
  std::filesystem::path jar_path;  // inside the server folder
  std::optional<std::vector<std::string>> java_args;

  friend bool operator==(const InstalledJar&, const InstalledJar&) = default;
};

[[nodiscard]] std::expected<InstalledJar, std::string> install_vanilla_server(const ServerInstallInputs& in);
[[nodiscard]] std::expected<InstalledJar, std::string> install_paper_server(const ServerInstallInputs& in);
[[nodiscard]] std::expected<InstalledJar, std::string> install_buildtools_server(const ServerInstallInputs& in);
[[nodiscard]] std::expected<InstalledJar, std::string> install_fabric_quilt_server(const ServerInstallInputs& in);
[[nodiscard]] std::expected<InstalledJar, std::string> install_forge_server(const ServerInstallInputs& in);

// The build of a Forge ("forge") or NeoForge (any other word) build list for the version.
[[nodiscard]] std::expected<std::string, std::string> pick_loader_build(std::string_view loader,
                                                                        std::string_view build_list,
                                                                        std::string_view mc_version,
                                                                        const std::optional<std::string>& requested);

// An older Forge's launch jar: of the "forge-*.jar" that are no installer, the first (in
// name order) whose name holds "universal", else the last.
[[nodiscard]] std::optional<std::filesystem::path> find_forge_server_jar(const std::filesystem::path& server_folder);

// Removes every "paper-*.jar" file of the folder but `kept`; failures are ignored.
void remove_other_paper_jars(const std::filesystem::path& server_folder, const std::filesystem::path& kept);

// "The {flavour} server could not be put in place: {error}".
[[nodiscard]] std::string put_in_place_error(std::string_view flavour, std::string_view error);

}  // namespace vantrel::game::minecraft_install
