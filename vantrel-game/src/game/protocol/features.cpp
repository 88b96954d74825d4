#include "game/protocol/features.hpp"

#include <array>
#include <string_view>

#include "core/engine/extensions/extension_spec.hpp"
#include "game/protocol/world_import_features.hpp"

namespace vantrel::game::protocol {

namespace {

// A name and whether this build can do what it stands for. The application takes every
// listed name as a promise, so the name of a capability this build refuses stays out of
// the list; it takes its place, in the order below, once the capability is built.
struct Feature {
  std::string_view name;
  bool built = false;
};

constexpr std::array<Feature, 20> kCapabilities{{
    {"runtime-mounts", true},    {"vendor-runtime", true},      {"runtime-vendor-tool", true},
    {"runtime-bootstrap", true}, {"host-java", true},           {"config-ini", true},
    {"world-import", true},      {"seal-host-key", true},       {"stop-interrupt", true},
    {"minecraft-java", true},    {"minecraft-files", true},     {"tunnel-handshake-watch", true},
    {"minecraft-stdio", true},   {"minecraft-companion", true}, {"minecraft-demux", true},
    {"host-process", true},      {"fetch-target", true},        {"runtime-fetched", true},
    {"rosetta-guest", true},     {"guest-steamcmd", true},
}};

// A capability and the qualified names of its variants ("prefix:qualifier"), listed or
// left out together.
template <std::size_t Plain, std::size_t Qualified>
struct FeatureGroup {
  std::array<std::string_view, Plain> names;
  std::string_view prefix;  // of the qualified names
  std::array<std::string_view, Qualified> qualifiers;
  bool built = false;
};

constexpr FeatureGroup<3, 0> kDeviceCommands{{"device-install", "device-storage", "device-move"}, {}, {}, true};

// The client launcher's loaders; unlike the server list, neoforge comes before forge.
constexpr FeatureGroup<1, 5> kClientLauncher{
    {"minecraft-client"}, "minecraft-client", {"vanilla", "fabric", "quilt", "neoforge", "forge"}, true};

constexpr FeatureGroup<2, 0> kClientExtras{
    {"minecraft-client-modpack", "minecraft-client-exclude-files"}, {}, {}, true};

// Server installs. The Minecraft start's `install` installs every loader below, Modrinth
// mods and modpacks, the minigame plugins and the Java a server needs; "minecraft-install"
// itself is the command of that name.
constexpr std::array<Feature, 5> kServerInstallNames{{
    {"minecraft-install", true},
    {"minecraft-install-mods", true},
    {"minecraft-install-modpack", true},
    {"minecraft-install-plugins", true},
    {"minecraft-install-java", true},
}};

constexpr FeatureGroup<0, 8> kServerInstallLoaders{
    {}, "minecraft-install", {"vanilla", "paper", "fabric", "quilt", "forge", "neoforge", "spigot", "bukkit"}, true};

std::string qualified(std::string_view prefix, std::string_view qualifier) {
  std::string name(prefix);
  name.push_back(':');
  name.append(qualifier);
  return name;
}

template <std::size_t Plain, std::size_t Qualified>
void append(std::vector<std::string>& out, const FeatureGroup<Plain, Qualified>& group) {
  if (!group.built) return;
  for (std::string_view name : group.names) out.emplace_back(name);
  for (std::string_view qualifier : group.qualifiers) out.push_back(qualified(group.prefix, qualifier));
}

}  // namespace

std::vector<std::string> feature_names() {
  std::vector<std::string> names;
  for (const Feature& feature : kCapabilities) {
    if (feature.built) names.emplace_back(feature.name);
  }
  names.emplace_back("extensions");
  for (const core::extensions::ExtensionSpec& extension : core::extensions::builtin_extension_specs()) {
    names.push_back(qualified("extension", extension.name));
  }
  append(names, kDeviceCommands);
  append(names, kClientLauncher);
  append(names, kClientExtras);
  for (const Feature& feature : kServerInstallNames) {
    if (feature.built) names.emplace_back(feature.name);
  }
  append(names, kServerInstallLoaders);
  append_world_import_features(names);
  return names;
}

}  // namespace vantrel::game::protocol
