#include "game/runner/network/socket_tables.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "core/unicode.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::runner {
namespace {

// A port in hexadecimal, an optional '+' first; at most 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = core::unicode::ascii_hex_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The kernel prints each 32-bit word of the address as a number in host byte order; on the
// little-endian machines this program runs on, its least significant byte comes first.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_address_words(std::string_view text) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t word = 0; word < N / 4; ++word) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const int digit = core::unicode::ascii_hex_value(text[word * 8 + i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    for (std::size_t b = 0; b < 4; ++b) bytes[word * 4 + b] = static_cast<std::uint8_t>(value >> (8 * b));
  }
  return bytes;
}

std::optional<core::net::IpAddress> parse_address(std::string_view text) {
  if (text.size() == 8) {
    if (auto v4 = parse_address_words<4>(text)) return core::net::IpAddress{*v4};
  } else if (text.size() == 32) {
    if (auto v6 = parse_address_words<16>(text)) return core::net::IpAddress{*v6};
  }
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view socket_table_name(SocketTable table) {
  switch (table) {
    case SocketTable::tcp: return "tcp";
    case SocketTable::tcp6: return "tcp6";
    case SocketTable::udp: return "udp";
    case SocketTable::udp6: return "udp6";
  }
  return "tcp";
}

ListenerProtocol socket_table_protocol(SocketTable table) {
  return table == SocketTable::tcp || table == SocketTable::tcp6 ? ListenerProtocol::tcp : ListenerProtocol::udp;
}

std::expected<std::string, int> read_socket_table(const std::filesystem::path& proc_net, SocketTable table) {
  auto text = supervisor::read_whole_file(proc_net / socket_table_name(table));
  if (!text && text.error() == ENOENT) return std::string();
  return text;
}

std::expected<void, int> check_socket_table(const std::filesystem::path& proc_net, SocketTable table) {
  supervisor::unique_fd fd(::open((proc_net / socket_table_name(table)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno == ENOENT ? std::expected<void, int>() : std::unexpected(errno);
  // An empty read fails where a read would (a folder in its place), and costs nothing.
  char byte;
  if (::read(fd.get(), &byte, 0) < 0) return std::unexpected(errno);
  return {};
}

std::vector<std::string> socket_inodes_of_process(DIR* fd_listing) {
  constexpr std::string_view prefix = "socket:[";
  std::vector<std::string> inodes;
  const int dir_fd = ::dirfd(fd_listing);
  char target[256];
  while (dirent* entry = ::readdir(fd_listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ssize_t length = ::readlinkat(dir_fd, entry->d_name, target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
    std::string_view link(target, static_cast<std::size_t>(length));
    if (link.size() > prefix.size() && link.starts_with(prefix) && link.ends_with(']')) {
      inodes.emplace_back(link.substr(prefix.size(), link.size() - prefix.size() - 1));
    }
  }
  return inodes;
}

std::optional<ListenerEndpoint> parse_socket_line(std::string_view line, SocketTable table,
                                                  const std::vector<std::string>& inodes) {
  std::array<std::string_view, 10> fields;
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < fields.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    if (at == line.size()) break;
    std::size_t end = at;
    while (end < line.size() && !is_space(line[end])) ++end;
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  if (count < fields.size()) return std::nullopt;
  if (std::find(inodes.begin(), inodes.end(), fields[9]) == inodes.end()) return std::nullopt;
  const ListenerProtocol protocol = socket_table_protocol(table);
  if (protocol == ListenerProtocol::tcp && fields[3] != "0A") return std::nullopt;

  std::string_view local = fields[1];
  std::size_t colon = local.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(local.substr(colon + 1));
  auto address = parse_address(local.substr(0, colon));
  if (!port || !address) return std::nullopt;
  return ListenerEndpoint{protocol, *port, *address};
}

std::vector<ListenerEndpoint> listeners_in_table(std::string_view table_text, SocketTable table,
                                                 const std::vector<std::string>& inodes) {
  std::vector<ListenerEndpoint> found;
  if (inodes.empty()) return found;
  bool heading = true;
  while (!table_text.empty()) {
    std::size_t end = table_text.find('\n');
    std::string_view line = table_text.substr(0, end);
    table_text.remove_prefix(end == std::string_view::npos ? table_text.size() : end + 1);
    if (std::exchange(heading, false)) continue;
    if (auto endpoint = parse_socket_line(line, table, inodes)) found.push_back(*endpoint);
  }
  return found;
}

}  // namespace vantrel::game::runner
