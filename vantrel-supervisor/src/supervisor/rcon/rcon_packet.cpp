#include "supervisor/rcon/rcon_packet.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/unicode.hpp"
#include "supervisor/rcon/failure_texts.hpp"

namespace vantrel::supervisor {
namespace {

void put_le32(std::string& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xFFu));
}

std::int32_t get_le32(const unsigned char* bytes) {
  const std::uint32_t bits = std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                             (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
  return static_cast<std::int32_t>(bits);
}

bool read_exact(int fd, unsigned char* into, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::recv(fd, into, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool size_in_range(std::int32_t size) { return size >= rcon_min_packet_size && size <= rcon_max_packet_size; }

// The packet after its size field.
RconPacket packet_of(const unsigned char* bytes, std::size_t size) {
  RconPacket read;
  read.id = get_le32(bytes);
  read.type = get_le32(bytes + 4);
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 8, size - 8);
  read.body = core::unicode::to_valid_utf8(rest.substr(0, rest.find('\0')));
  return read;
}

}  // namespace

std::expected<void, std::string> rcon_write_packet(int fd, std::int32_t id, std::int32_t type, std::string_view body) {
  std::string packet;
  packet.reserve(body.size() + 14);
  put_le32(packet, static_cast<std::int32_t>(body.size() + 10));
  put_le32(packet, id);
  put_le32(packet, type);
  packet.append(body);
  packet.append(2, '\0');

  std::string_view rest = packet;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string(rcon_text::not_answering));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<RconPacket, std::string> rcon_read_packet(int fd) {
  unsigned char size_field[4];
  if (!read_exact(fd, size_field, sizeof size_field)) return std::unexpected(std::string(rcon_text::not_answering));
  const std::int32_t size = get_le32(size_field);
  if (!size_in_range(size)) return std::unexpected(std::string(rcon_text::unreadable));
  std::vector<unsigned char> packet(static_cast<std::size_t>(size));
  if (!read_exact(fd, packet.data(), packet.size())) return std::unexpected(std::string(rcon_text::not_answering));
  return packet_of(packet.data(), packet.size());
}

std::expected<std::size_t, int> rcon_receive(int fd, RconInbox& inbox) {
  if (inbox.at > 0) {
    inbox.bytes.erase(0, inbox.at);
    inbox.at = 0;
  }
  // Large enough for a whole full-size fragment of a reply.
  char piece[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n >= 0) {
      inbox.bytes.append(piece, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<RconPacket, std::string> rcon_read_packet(int fd, RconInbox& inbox) {
  auto holds = [&](std::size_t count) {
    while (inbox.bytes.size() - inbox.at < count) {
      const auto got = rcon_receive(fd, inbox);
      if (!got || *got == 0) return false;
    }
    return true;
  };
  if (!holds(4)) return std::unexpected(std::string(rcon_text::not_answering));
  const std::int32_t size = get_le32(reinterpret_cast<const unsigned char*>(inbox.bytes.data() + inbox.at));
  if (!size_in_range(size)) return std::unexpected(std::string(rcon_text::unreadable));
  const std::size_t whole = 4 + static_cast<std::size_t>(size);
  if (!holds(whole)) return std::unexpected(std::string(rcon_text::not_answering));
  RconPacket read = packet_of(reinterpret_cast<const unsigned char*>(inbox.bytes.data() + inbox.at + 4), whole - 4);
  inbox.at += whole;
  if (inbox.empty()) {
    inbox.bytes.clear();
    inbox.at = 0;
  }
  return read;
}

}  // namespace vantrel::supervisor
