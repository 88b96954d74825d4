// How console commands reach a running server, and how its players are followed on its
// console. The server runner fills both from the game's descriptor for every run.
#pragma once

#include <string>
#include <variant>

#include "supervisor/rcon/rcon_target.hpp"

namespace vantrel::supervisor {

// Each command is written as one line to the server's standard input.
struct ConsoleViaStdin {};
// The server takes no commands.
struct ConsoleViaNone {};

// Default: standard input.
using ConsoleRoute = std::variant<ConsoleViaStdin, RconTarget, ConsoleViaNone>;

// The Minecraft join and leave lines and the announced player limit.
struct MinecraftPresence {};
// A line containing `join` adds a player, one containing `leave` removes one.
struct PresenceMarkers {
  std::string join;
  std::string leave;
};
// Players are not followed on the console.
struct NoPresence {};

// Default: Minecraft.
using PresenceRule = std::variant<MinecraftPresence, PresenceMarkers, NoPresence>;

}  // namespace vantrel::supervisor
