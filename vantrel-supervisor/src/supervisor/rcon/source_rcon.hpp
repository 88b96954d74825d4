// Source RCON client (Valve's remote console protocol, Minecraft's RCON among its
// users): logging in, one command per connection, and commands on a connection kept
// open by the caller, with replies the server splits over several packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "supervisor/rcon/rcon_packet.hpp"
#include "supervisor/rcon/rcon_target.hpp"
#include "supervisor/rcon/reply_budget.hpp"
#include "supervisor/rcon/tcp_socket.hpp"

namespace vantrel::supervisor {

// Longest command, in bytes, that the clients send.
inline constexpr std::size_t rcon_max_command_bytes = 4096;

// What a server may make one command cost: a reply longer than rcon_max_reply_bytes, or
// more packets of no concern to the command (late answers, anything but the login answer)
// than this, and the command fails as "not answering" with its connection dropped.
inline constexpr std::size_t rcon_max_skipped_packets = 1024;

// A logged-in connection kept for several commands.
struct RconConnection {
  TcpSocket socket;  // closed when there is no connection
  // Id of the next command; 0 and 1 belong to logging in and are never used for commands.
  std::int32_t next_id = 2;
  // The receive and send time limits set on the socket, so that a command with the same
  // limit as the last one sets none.
  std::chrono::milliseconds time_limit{0};
  RconInbox inbox{};
};

// How a command on a kept connection failed.
struct RconFailure {
  enum class Kind {
    lost,      // the connection is unusable: a write failed, the server closed it, a read failed
    no_reply,  // the command went out and nothing came back within the time limit
    text,      // any other failure, told by `text`
  };
  Kind kind = Kind::lost;
  std::string text;
};

[[nodiscard]] std::string rcon_not_answering_error();
[[nodiscard]] std::string rcon_no_reply_error();

// Every client exchange ends within its time limit, counted from its start, however the
// server trickles its packets; past it the command fails as "not answering". A reply
// whose growth its share of a budget (when given) has not covered by then fails with the
// text that other large replies are using the memory; time spent waiting for the share
// is added back to the exchange, which so takes at most twice its limit.

// Connects, logs in, sends the command and an end marker, collects the reply, closes.
[[nodiscard]] std::expected<std::string, std::string> rcon_tcp_command_once(const RconTarget& target,
                                                                            std::string_view command,
                                                                            std::chrono::seconds limit,
                                                                            RconReplyShare* share = nullptr);

// Connects and logs in; the connection's next id is 2.
[[nodiscard]] std::expected<RconConnection, std::string> rcon_open_connection(const RconTarget& target,
                                                                              std::chrono::seconds limit);

// Sends one command on a logged-in connection and reads its reply, joining the fragments
// of a long reply. Answers to earlier commands still in the socket are skipped.
[[nodiscard]] std::expected<std::string, RconFailure> rcon_command_on_connection(RconConnection& connection,
                                                                                 std::string_view command,
                                                                                 std::chrono::seconds limit,
                                                                                 RconReplyShare* share = nullptr);

}  // namespace vantrel::supervisor
