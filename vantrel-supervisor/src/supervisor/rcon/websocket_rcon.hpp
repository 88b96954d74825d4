// WebSocket RCON client: console commands as JSON messages over a plain WebSocket
// connection whose path is the password. One connection per command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "supervisor/rcon/rcon_target.hpp"
#include "supervisor/rcon/reply_budget.hpp"

namespace vantrel::supervisor {

// Largest message or frame the client reads; a bigger one ends the exchange.
inline constexpr std::uint64_t rcon_ws_max_message_bytes = 16 * 1024 * 1024;

// Connects to "ws://{address}/{password}", sends {"Identifier":7,"Message":command,
// "Name":"WebRcon"} and returns the Message of the first answer whose Identifier is 7.
// Failures: the invalid-address text, or the not-answering text for everything after
// (a message larger than `share`, when given, can still grow to among them).
[[nodiscard]] std::expected<std::string, std::string> rcon_ws_command(const RconTarget& target,
                                                                      std::string_view command,
                                                                      std::chrono::seconds limit,
                                                                      RconReplyShare* share = nullptr);

}  // namespace vantrel::supervisor
