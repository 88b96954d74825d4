#include "supervisor/device_ws/peer/unsent_limit.hpp"

#include <algorithm>
#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "supervisor/sockets/tcp_info_counts.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

// A socket that refuses keeps the kernel's own bound.
void set_unsent_limit(int socket, int bytes) {
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace

PeerUnsentLimit::PeerUnsentLimit(int socket, Clock::time_point now) : acked_(tcp_bytes_acked(socket)), since_(now) {
  set_unsent_limit(socket, slow_peer_unsent);
}

void PeerUnsentLimit::look(int socket, Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - since_);
  if (elapsed < unsent_limit_period) return;
  const std::optional<std::uint64_t> acked = tcp_bytes_acked(socket);
  since_ = now;
  if (!acked || !acked_ || *acked < *acked_) {
    acked_ = acked;
    return;
  }
  const std::uint64_t per_second =
      (*acked - *acked_) * 1'000'000 / static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 1));
  acked_ = acked;
  // A slow link's acknowledgements come in bursts (a relay takes a buffer's worth at a
  // time): its rate is taken over the last second or so.
  rate_ = rate_ ? (*rate_ * 3 + per_second) / 4 : per_second;
  const bool fast = fast_ ? per_second >= fast_peer_rate / 2 : per_second >= fast_peer_rate;
  if (fast == fast_) return;
  fast_ = fast;
  set_unsent_limit(socket, fast_ ? fast_peer_unsent : slow_peer_unsent);
}

std::size_t PeerUnsentLimit::console_bytes() const {
  // Nothing is known of a new peer yet: it is not held back on a guess.
  if (fast_ || !rate_) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(slow_peer_console_bytes, *rate_ * slow_peer_console_lag.count()));
}

}  // namespace vantrel::supervisor::device_ws
