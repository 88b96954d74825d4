#include "supervisor/device_ws/tls/hello_wait.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::supervisor::device_ws {
namespace {

constexpr std::size_t record_header = 5;
constexpr std::size_t largest_hello_record = 16'384;  // the most plaintext a record holds

// Readable once `bytes` are in (or the stream has ended).
void wake_at(int fd, std::size_t bytes) {
  const int mark = static_cast<int>(std::max<std::size_t>(bytes, 1));
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
}

}  // namespace

std::optional<std::size_t> tls_hello_record_size(std::string_view first_bytes) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(first_bytes[at]); };
  if (!first_bytes.empty() && byte(0) != 22) return std::nullopt;
  if (first_bytes.size() > 1 && byte(1) != 3) return std::nullopt;
  if (first_bytes.size() < record_header) return record_header;
  const std::size_t length = (std::size_t{byte(3)} << 8) | byte(4);
  if (length == 0 || length > largest_hello_record) return std::nullopt;
  return record_header + length;
}

boost::asio::awaitable<void> wait_for_tls_hello(PrefixedStream& stream) {
  auto& socket = stream.next_layer();
  const int fd = socket.native_handle();
  std::optional<std::size_t> in_before;
  bool marked = false;
  for (;;) {
    // The first bytes as they stand, taking none: the pending ones, then the socket's.
    std::array<char, record_header> head{};
    const std::string& pending = stream.pending();
    std::size_t have = std::min(pending.size(), head.size());
    std::memcpy(head.data(), pending.data(), have);
    boost::system::error_code error;
    const std::size_t in_socket = socket.available(error);
    if (error) break;
    if (have < head.size() && in_socket > 0) {
      const ssize_t peeked = ::recv(fd, head.data() + have, head.size() - have, MSG_PEEK | MSG_DONTWAIT);
      if (peeked > 0) have += static_cast<std::size_t>(peeked);
    }
    const auto needed = tls_hello_record_size(std::string_view(head.data(), have));
    const std::size_t in = pending.size() + in_socket;
    if (!needed || in >= *needed) break;
    // Woken without a byte more: the stream has ended, or the socket failed.
    if (in_before && in <= *in_before) break;
    in_before = in;
    wake_at(fd, *needed - pending.size());
    marked = true;
    auto [waited] = co_await socket.async_wait(boost::asio::socket_base::wait_read,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) break;
  }
  if (marked && socket.is_open()) wake_at(fd, 1);
}

}  // namespace vantrel::supervisor::device_ws
