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

// Largest message the client reads: room for a Message of rcon_max_reply_bytes written
// with every byte escaped (six bytes each), and for the rest of its object. A bigger one,
// or a Message longer than rcon_max_reply_bytes, ends the exchange. Messages are read in
// pieces, so that a message costs what its Message does, not what its text does.
inline constexpr std::uint64_t rcon_ws_max_message_bytes = 6 * rcon_max_reply_bytes + 1024 * 1024;

// Connects to "ws://{address}/{password}", sends {"Identifier":7,"Message":command,
// "Name":"WebRcon"} and returns the Message of the first answer whose Identifier is 7.
// Failures: the invalid-address text, the memory text when `share` (when given) could
// not cover the Message within the time limit, or the not-answering text for everything
// else after the address.
[[nodiscard]] std::expected<std::string, std::string> rcon_ws_command(const RconTarget& target,
                                                                      std::string_view command,
                                                                      std::chrono::seconds limit,
                                                                      RconReplyShare* share = nullptr);

}  // namespace vantrel::supervisor
