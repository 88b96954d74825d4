#include "game/protocol/features.hpp"

#include <array>
#include <string_view>

#include "game/protocol/world_import_features.hpp"

namespace vantrel::game::protocol {

namespace {

constexpr std::array<std::string_view, 20> kCapabilities{
    "runtime-mounts",  "vendor-runtime",         "runtime-vendor-tool", "runtime-bootstrap",   "host-java",
    "config-ini",      "world-import",           "seal-host-key",       "stop-interrupt",      "minecraft-java",
    "minecraft-files", "tunnel-handshake-watch", "minecraft-stdio",     "minecraft-companion", "minecraft-demux",
    "host-process",    "fetch-target",           "runtime-fetched",     "rosetta-guest",       "guest-steamcmd",
};

// The built-in game extensions, in the order of the extension registry.
constexpr std::array<std::string_view, 2> kBuiltInExtensions{"hytale", "palworld"};

constexpr std::array<std::string_view, 3> kDeviceCommands{"device-install", "device-storage", "device-move"};

// The client launcher's loaders; unlike the server list, neoforge comes before forge.
constexpr std::array<std::string_view, 5> kClientLoaders{"vanilla", "fabric", "quilt", "neoforge", "forge"};

constexpr std::array<std::string_view, 2> kClientExtras{"minecraft-client-modpack", "minecraft-client-exclude-files"};

constexpr std::array<std::string_view, 5> kInstallSteps{"minecraft-install", "minecraft-install-mods",
                                                        "minecraft-install-modpack", "minecraft-install-plugins",
                                                        "minecraft-install-java"};

constexpr std::array<std::string_view, 8> kServerFlavours{"vanilla", "paper",    "fabric", "quilt",
                                                          "forge",   "neoforge", "spigot", "bukkit"};

template <std::size_t N>
void append(std::vector<std::string>& out, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) out.emplace_back(name);
}

template <std::size_t N>
void append_qualified(std::vector<std::string>& out, std::string_view prefix,
                      const std::array<std::string_view, N>& qualifiers) {
  for (std::string_view qualifier : qualifiers) {
    std::string name(prefix);
    name.push_back(':');
    name.append(qualifier);
    out.push_back(std::move(name));
  }
}

}  // namespace

std::vector<std::string> feature_names() {
  std::vector<std::string> names;
  append(names, kCapabilities);
  names.emplace_back("extensions");
  append_qualified(names, "extension", kBuiltInExtensions);
  append(names, kDeviceCommands);
  names.emplace_back("minecraft-client");
  append_qualified(names, "minecraft-client", kClientLoaders);
  append(names, kClientExtras);
  append(names, kInstallSteps);
  append_qualified(names, "minecraft-install", kServerFlavours);
  append_world_import_features(names);
  return names;
}

}  // namespace vantrel::game::protocol
