#include "supervisor/rcon/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

namespace vantrel::supervisor {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

template <typename Sockaddr>
SocketAddress socket_address_of(const Sockaddr& socket_address) {
  SocketAddress address;
  std::copy_n(reinterpret_cast<const unsigned char*>(&socket_address), sizeof socket_address,
              reinterpret_cast<unsigned char*>(&address.storage));
  address.length = sizeof socket_address;
  return address;
}

}  // namespace

std::optional<SocketAddress> literal_socket_address(std::string_view host, std::uint16_t port) {
  const std::string literal(host);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return socket_address_of(v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, literal.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return socket_address_of(v6);
  }
  return std::nullopt;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // An IPv6 address is written in brackets, an IPv4 address without.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto address = literal_socket_address(host, *port);
  if (!address || (address->storage.ss_family == AF_INET6) != bracketed) return std::nullopt;
  return address;
}

}  // namespace vantrel::supervisor
