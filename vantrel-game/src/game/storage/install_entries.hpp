// The entries of an installation folder that hold what the installation keeps: the
// storage report counts them and a move carries them, in this order, showing the label
// beside each while it does. Nothing else in the folder belongs to the installation.
#pragma once

#include <array>
#include <string_view>

namespace vantrel::game::storage {

struct InstallEntry {
  std::string_view name;        // the entry's name inside the installation folder
  std::string_view move_label;  // what a move shows while it carries the entry
};

inline constexpr std::array<InstallEntry, 13> kInstallEntries = {{
    {"runtime", "Moving server runtime..."},
    {"servers", "Moving your servers and worlds..."},
    {"minecraft-client", "Moving Minecraft client files..."},
    {"minecraft", "Moving Minecraft client files..."},
    {"native-device.json", "Moving device settings..."},
    {"distro", "Moving installation files..."},
    {"modpacks-cache", "Moving cached modpacks..."},
    {"bedrock-runtime", "Moving Bedrock server files..."},
    {"bedrock-cache", "Moving cached downloads..."},
    {"dazivaz-runtime", "Moving Dazivaz server files..."},
    {"game-runner", "Moving game server files..."},
    {"cache", "Moving cached downloads..."},
    {"worlds-cache", "Moving cached downloads..."},
}};

}  // namespace vantrel::game::storage
