// Source RCON packets on a connected socket: little-endian size, id and type, the body,
// and two zero bytes. The size counts everything after itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

inline constexpr std::int32_t rcon_type_login = 3;
inline constexpr std::int32_t rcon_type_command = 2;  // also the login answer
inline constexpr std::int32_t rcon_type_answer = 0;

// Size fields outside this range are refused as unreadable; the upper bound also caps
// what one read can allocate.
inline constexpr std::int32_t rcon_min_packet_size = 10;
inline constexpr std::int32_t rcon_max_packet_size = 65536;

struct RconPacket {
  std::int32_t id = 0;
  std::int32_t type = 0;
  // Up to the first zero byte (or the end of the packet), invalid UTF-8 replaced by U+FFFD.
  std::string body;
};

// Writes the whole packet in one buffer, never raising SIGPIPE. Failure: the
// not-answering text.
[[nodiscard]] std::expected<void, std::string> rcon_write_packet(int fd, std::int32_t id, std::int32_t type,
                                                                 std::string_view body);

// Reads one packet. Failure: the not-answering text (the receive time limit running out
// included), or the unreadable text for a size field out of range.
[[nodiscard]] std::expected<RconPacket, std::string> rcon_read_packet(int fd);

// Bytes read from a kept connection ahead of the packets they belong to, so that a reply
// that arrived whole costs one read however it is split. Holds at most one packet and
// one read beyond it.
struct RconInbox {
  std::string bytes;
  std::size_t at = 0;  // where the unread bytes begin

  [[nodiscard]] bool empty() const { return at == bytes.size(); }
};

// Reads once into the inbox, waiting within the socket's receive time limit: the number of
// bytes read, 0 when the peer has closed the connection. Failure: the errno value.
[[nodiscard]] std::expected<std::size_t, int> rcon_receive(int fd, RconInbox& inbox);

// Takes one packet from the inbox, reading more as it needs; fails as `rcon_read_packet`.
[[nodiscard]] std::expected<RconPacket, std::string> rcon_read_packet(int fd, RconInbox& inbox);

}  // namespace vantrel::supervisor
