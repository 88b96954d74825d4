// How a server's players and reachability are observed. Of these keys only `presence`
// is acted on: the console lines that mean a player joined or left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

// `log_regex` is written "log-regex".
enum class PlayerCount : std::uint8_t { a2s, rcon, log_regex, none };

enum class PingMethod : std::uint8_t { a2s, tcp, none };

// Console substrings; a line is tested for `join` first, then for `leave`. Empty text
// matches no line.
struct Presence {
  std::string join;
  std::string leave;

  friend bool operator==(const Presence&, const Presence&) = default;
};

struct Observe {
  PlayerCount players = PlayerCount::none;
  std::optional<std::string> players_command;
  std::optional<Presence> presence;
  PingMethod ping = PingMethod::none;

  friend bool operator==(const Observe&, const Observe&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, PlayerCount& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, PingMethod& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Presence& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Observe& out, json::ReadContext& ctx);
void write_value(json::Node& out, PlayerCount value);
void write_value(json::Node& out, PingMethod value);
void write_value(json::Node& out, const Presence& value);
void write_value(json::Node& out, const Observe& value);

}  // namespace vantrel::core::descriptor
