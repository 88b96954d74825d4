// Console commands to a running server, over its standard input or one of the
// RCON protocols, the check that every command typed by a person passes first,
// and the two reads of the running child that live beside them (statistics and
// players).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/executor/executor.hpp"
#include "supervisor/job/process.hpp"
#include "supervisor/rcon/rcon_target.hpp"
#include "supervisor/rcon/reply_budget.hpp"

namespace vantrel::supervisor {

// Time limit of commands from people, extensions and stop steps.
inline constexpr std::chrono::seconds console_command_limit{15};

inline constexpr std::string_view not_accepting_commands = "The server is not accepting commands.";

// Longest command a person may send, in UTF-8 bytes.
inline constexpr std::size_t console_command_max_bytes = 1446;

enum class CommandRejection { empty, too_long, forbidden };

// The command with spaces (U+0020 only) trimmed from both ends, unless it is
// empty, too long, or holds a control character or an invisible formatting
// character.
[[nodiscard]] std::expected<std::string, CommandRejection> check_console_command(std::string_view command);

// Sends with the client of the target's protocol: Source RCON on a connection
// of its own (`source`) or on the kept connection (`minecraft`), or WebSocket
// RCON (`webrcon`). Gives the reply, or the client's failure text. The reply grows
// within `share` when one is given.
[[nodiscard]] std::expected<std::string, std::string> send_rcon_command(const RconTarget& target,
                                                                        std::string_view command,
                                                                        std::chrono::seconds limit,
                                                                        RconReplyShare* share = nullptr);

// Delivers the command by the engine's console route; a reply is dropped.
// Failures: "The server is not accepting commands." or the RCON client's text.
[[nodiscard]] std::expected<void, std::string> send_server_command(const ProcessEngine& engine,
                                                                   std::string_view command);

// The running child's resident memory and CPU time; absent between runs.
[[nodiscard]] std::optional<ProcessStats> process_stats(const ProcessEngine& engine);

struct PlayerSnapshot {
  std::vector<std::string> names;  // in order of arrival; no platform identity is known
  std::optional<std::uint32_t> max_players;
};

// The players seen on the running server's console; absent between runs and
// when the list was damaged.
[[nodiscard]] std::optional<PlayerSnapshot> player_snapshot(const ProcessEngine& engine);

}  // namespace vantrel::supervisor
