// How console commands reach a running server: its standard input, an RCON
// connection, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

enum class ConsoleVia : std::uint8_t { stdin, rcon, none };

// Source RCON with a connection per command, RCON over a WebSocket, or Source framing
// over one connection that is kept open.
enum class RconProtocol : std::uint8_t { source, webrcon, minecraft };

struct Rcon {
  RconProtocol protocol = RconProtocol::source;
  std::string port;    // name of a declared port
  std::string secret;  // name of the start request's secret that holds the password

  friend bool operator==(const Rcon&, const Rcon&) = default;
};

struct Console {
  ConsoleVia via = ConsoleVia::stdin;
  std::optional<Rcon> rcon;  // consulted only for `rcon`

  friend bool operator==(const Console&, const Console&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, ConsoleVia& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, RconProtocol& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Rcon& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Console& out, json::ReadContext& ctx);
void write_value(json::Node& out, ConsoleVia value);
void write_value(json::Node& out, RconProtocol value);
void write_value(json::Node& out, const Rcon& value);
void write_value(json::Node& out, const Console& value);

}  // namespace vantrel::core::descriptor
