// A new game instance starts with the player's own settings: options.txt of their standard
// Minecraft folder, copied once, when its key-binding style is the one the instance's
// Minecraft version reads.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantrel::game::minecraft_client {

// Copies $HOME/.minecraft/options.txt to instance/options.txt, without its resource-pack
// lines and with LF line ends, unless the instance has one already. Versions 1.13 and later
// name keys ("key.keyboard.w"), earlier ones use numbers; a version that does not read as
// major.minor (a snapshot) takes only a file with named keys. True only when copied; every
// failure is a quiet false.
[[nodiscard]] bool copy_player_options(const std::filesystem::path& instance, std::string_view game_version);

}  // namespace vantrel::game::minecraft_client
