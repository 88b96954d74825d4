#include "supervisor/sockets/tcp_info_counts.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace vantrel::supervisor {

std::uint64_t tcp_info_count(std::span<const std::byte> info, std::size_t offset) {
  std::uint64_t value = 0;
  if (info.size() >= offset + sizeof value) std::memcpy(&value, info.data() + offset, sizeof value);
  return value;
}

std::optional<std::uint64_t> tcp_bytes_acked(int socket) {
  std::array<std::byte, 256> info{};
  socklen_t size = info.size();
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, info.data(), &size) != 0) return std::nullopt;
  if (size < tcp_info_bytes_acked + sizeof(std::uint64_t)) return std::nullopt;
  return tcp_info_count(std::span(info).first(size), tcp_info_bytes_acked);
}

}  // namespace vantrel::supervisor
