// Providing the steamcmd program a Steam game's update runs: one named by
// VANTREL_STEAMCMD; natively, the 32-bit steamcmd from Steam's tarball in a shared
// folder; under a translation layer, the 64-bit steamcmd assembled from the packages of
// Steam's client manifest into versioned folders, so a newer one never disturbs a copy
// in use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/fetcher/fetch_request.hpp"

namespace vantrel::supervisor {

inline constexpr std::string_view steamcmd_variable = "VANTREL_STEAMCMD";
inline constexpr std::string_view steamcmd_version_marker = ".vantrel-steamcmd-version";
// Keeps steamcmd from updating itself.
inline constexpr std::string_view steamcmd_config_text =
    "BootStrapperInhibitAll=enable\nBootStrapperForceSelfUpdate=disable\n";

struct SteamcmdSettings {
  // Steam's client download service, always tried in this order; each ends with
  // "/client/" and serves "steam_cmd_linux" and the packages it names.
  std::array<std::string, 5> manifest_bases{
      "https://client-update.akamai.steamstatic.com/client/",
      "https://client-update.steamstatic.com/client/",
      "https://cdn.akamai.steamstatic.com/client/",
      "https://cdn.cloudflare.steamstatic.com/client/",
      "https://media.steampowered.com/client/",
  };
  std::string tarball_address = "https://steamcdn-a.akamaihd.net/client/installer/steamcmd_linux.tar.gz";
  // The most the tarball may weigh; it is a few megabytes.
  std::uint64_t tarball_limit = 64ull * 1024 * 1024;
  // The 32-bit loader the native steamcmd needs; one of them must exist.
  std::vector<std::string> loader_paths{"/lib/ld-linux.so.2", "/lib32/ld-linux.so.2", "/usr/lib32/ld-linux.so.2"};
};

// The settings in force (a copy).
[[nodiscard]] SteamcmdSettings steamcmd_settings();
// Replaces them. For tests, which point them at local fixtures.
void set_steamcmd_settings(SteamcmdSettings settings);

// The program a steamcmd run starts, or a message. Status goes to the request's
// progress sink with the phase "steamcmd".
[[nodiscard]] std::expected<std::filesystem::path, std::string> locate_steamcmd(const FetchRequest& request);

// The steamcmd.sh of a complete versioned folder under "steamcmd64", updated from the
// manifest when a newer version is out.
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_steamcmd(const FetchRequest& request);

// steamcmd.sh, linux64/steamcmd and steam.cfg are regular files (links followed).
[[nodiscard]] bool steamcmd_layout_complete(const std::filesystem::path& versioned_folder);

}  // namespace vantrel::supervisor
