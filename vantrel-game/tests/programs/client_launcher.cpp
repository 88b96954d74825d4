// Launches an installed client the way the minecraft-client command's `launch` does, so a
// test can watch the launcher as a real process: the player is read from standard input,
// the arguments are built from the stored version file, and the game runs as its owned
// child. Arguments: java, base folder, instance folder, version id, Minecraft version, and
// optionally the extra JVM arguments as one text. Exits as the launch says.
#include <cstdio>
#include <string>

#include "game/minecraft/client/client_launch.hpp"
#include "game/minecraft/client/installed_version.hpp"
#include "game/minecraft/client/launch_game.hpp"
#include "game/minecraft/client/version_paths.hpp"
#include "supervisor/files/read_file.hpp"

namespace mcc = vantrel::game::minecraft_client;

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  auto player = mcc::read_client_player();
  if (!player) {
    std::fprintf(stderr, "%s\n", player.error().c_str());
    return 1;
  }
  auto bytes = vantrel::supervisor::read_whole_file(mcc::version_json_path(argv[2], argv[4]).string());
  if (!bytes) return 2;
  auto info = mcc::parse_version_info(*bytes);
  if (!info) return 2;

  mcc::ClientLaunchOptions options;
  options.baseDir = argv[2];
  options.instanceDir = argv[3];
  options.gameVersion = argv[5];
  options.version = mcc::InstalledVersion{argv[4], std::move(*info), std::nullopt, std::nullopt};
  options.player = std::move(*player);
  options.platform = {"linux", "amd64", ":", "64"};
  if (argc > 6) {
    const std::string extra = argv[6];
    std::size_t from = 0;
    while (from <= extra.size()) {
      const std::size_t space = extra.find(' ', from);
      options.jvmArgs.push_back(extra.substr(from, space == std::string::npos ? std::string::npos : space - from));
      if (space == std::string::npos) break;
      from = space + 1;
    }
  }
  auto launched = mcc::launch_client_game(argv[1], mcc::build_client_launch_args(options), argv[3]);
  if (!launched) {
    std::fprintf(stderr, "%s\n", launched.error().c_str());
    return 1;
  }
  return *launched;
}
