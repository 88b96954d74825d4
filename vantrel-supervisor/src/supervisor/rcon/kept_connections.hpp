// Source RCON over one logged-in connection per server address and password, kept in a
// process-wide registry and reused by every command, so frequent queries skip the
// connect and login.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "supervisor/rcon/rcon_target.hpp"
#include "supervisor/rcon/reply_budget.hpp"

namespace vantrel::supervisor {

// Sends a command on the target's kept connection, connecting when there is none and
// reconnecting once when the server dropped it. A command that finds the connection busy
// for longer than a short wait uses a connection of its own instead. The reply grows
// within `share` when one is given.
[[nodiscard]] std::expected<std::string, std::string> rcon_tcp_command(const RconTarget& target,
                                                                       std::string_view command,
                                                                       std::chrono::seconds limit,
                                                                       RconReplyShare* share = nullptr);

// Removes the target's entry; its socket closes once no command is using it.
void forget_rcon_connection(const RconTarget& target);

}  // namespace vantrel::supervisor
