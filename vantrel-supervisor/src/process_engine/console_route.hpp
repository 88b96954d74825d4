// How console commands reach a running server, and how its players are followed on its
// console. The server runner fills both from the game's descriptor for every run.
#pragma once

#include <string>
#include <variant>

namespace vantrel::supervisor {

// The RCON dialects a game's descriptor can name, in the descriptor's order. Kept here
// until the descriptor model's own enumeration is available to this layer.
enum class RconProtocol {
  source,     // Source RCON, one connection per command
  webrcon,    // WebSocket RCON
  minecraft,  // Source RCON on one kept connection
};

struct RconTarget {
  // A literal socket address: "127.0.0.1:25575" or "[::1]:25575"; never a host name.
  std::string address;
  std::string password;  // a secret: never logged or shown
  RconProtocol protocol = RconProtocol::source;
};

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
