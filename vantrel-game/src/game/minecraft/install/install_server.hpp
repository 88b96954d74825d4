// Installing a Minecraft Java server of the kind a start request names into its folder:
// a modpack prepared first when one is named (it decides the loader and versions), then
// Mojang's version and the loader's files (what is in place and fits is kept; a change of
// loader or version first clears the previous loader's files), the Java it needs, the
// loader record, mods and minigame plugins, and last the modpack's files put in place. The
// result says how to start it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game/minecraft/install/install_context.hpp"
#include "game/minecraft/install/mods_install.hpp"
#include "game/protocol/minecraft_install.hpp"

namespace vantrel::game::minecraft_install {

struct InstalledServer {
  std::filesystem::path jar_path;  // inside the server folder
  std::string mc_version;          // as Mojang's manifest lists it
  std::string java_path;
  std::string loader;                                 // after a modpack, the modpack's
  std::optional<std::vector<std::string>> java_args;  // Forge and NeoForge argument files
  std::optional<ModsInstallResult> mods;              // present when mods were asked for
  std::uint16_t java_major = 21;

  friend bool operator==(const InstalledServer&, const InstalledServer&) = default;
};

// Blocks until the install ends. `java_path` is used when the request has no `java` part;
// `memory_mb` goes into Forge's and NeoForge's user_jvm_args.txt. Every failure is one
// sentence for the user; a failure before the modpack is placed leaves its files out of the
// server folder (what the loader's own install wrote stays).
[[nodiscard]] std::expected<InstalledServer, std::string> install_minecraft_server(
    const std::filesystem::path& server_folder, const protocol::Install& install, const std::string& java_path,
    std::uint32_t memory_mb, const LogSink& log, const CancelCheck& cancel);

// The `java` of a runtime of that major version kept under the request's runtime folder
// (provisioned there when missing), as text.
[[nodiscard]] std::expected<std::string, std::string> ensure_server_java(const protocol::JavaRequest& java,
                                                                         std::uint16_t java_major, const LogSink& log,
                                                                         const CancelCheck& cancel);

}  // namespace vantrel::game::minecraft_install
