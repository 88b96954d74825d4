// The Java command line that starts an installed Minecraft client: JVM options, the class
// path, the main class, the game's own arguments with the player and folders filled in, and
// the arguments that make the game join a server at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

struct JoinTarget {
  std::string address;
  std::optional<std::uint16_t> port;
};

// The player, from the JSON object the command reads on standard input; a member that is
// missing or not a string is empty. The access token arrives only this way.
struct ClientPlayer {
  std::string name;
  std::string uuid;
  std::string accessToken;
};

struct ClientLaunchOptions {
  std::vector<std::string> jvmArgs;  // empty pieces are skipped
  std::optional<JoinTarget> join;
  std::string loader = "vanilla";
  std::filesystem::path baseDir;
  std::filesystem::path instanceDir;  // the game directory
  // Where ${game_assets} points when the version reads its assets by name elsewhere than
  // the assets folder (see `legacy_assets_folder`).
  std::optional<std::filesystem::path> gameAssets;
  std::string gameVersion;
  InstalledVersion version;
  ClientPlayer player;
  ClientPlatform platform;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // width, height
  std::uint32_t memoryMb = 4096;
};

// The launcher's client identifier, the same on every launch.
inline constexpr std::string_view kClientId = "6f1d0c52-8e3b-4c1e-9a57-2b0d7c4e9f13";

// The path's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string path_to_string(const std::filesystem::path& path);

// The arguments that follow the Java executable. Never fails: what the version lacks or
// holds in another shape falls back (no asset index name, no log argument, the plain JVM
// triple, no game arguments).
[[nodiscard]] std::vector<std::string> build_client_launch_args(const ClientLaunchOptions& options);

}  // namespace vantrel::game::minecraft_client
