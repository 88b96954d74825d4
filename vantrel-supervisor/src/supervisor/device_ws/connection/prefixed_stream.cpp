#include "supervisor/device_ws/connection/prefixed_stream.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrel::supervisor::device_ws {

std::optional<std::size_t> PrefixedStream::read_now(void* out, std::size_t size, boost::system::error_code& error) {
  error.clear();
  if (!pending_.empty()) {
    const std::size_t taken = std::min(size, pending_.size());
    std::memcpy(out, pending_.data(), taken);
    pending_.erase(0, taken);
    if (pending_.empty()) pending_.shrink_to_fit();
    return taken;
  }
  for (;;) {
    const ssize_t got = ::recv(socket_.native_handle(), out, size, MSG_DONTWAIT);
    if (got > 0) {
      if (heard_) heard_();
      return static_cast<std::size_t>(got);
    }
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, boost::system::system_category());
    return std::nullopt;
  }
}

std::optional<std::size_t> PrefixedStream::write_now(const void* bytes, std::size_t size,
                                                     boost::system::error_code& error) {
  error.clear();
  for (;;) {
    const ssize_t sent = ::send(socket_.native_handle(), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      if (sent > 0 && wrote_) wrote_();
      return static_cast<std::size_t>(sent);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, boost::system::system_category());
    return std::nullopt;
  }
}

}  // namespace vantrel::supervisor::device_ws
