#include "supervisor/device_ws/peer/progress.hpp"

#include <algorithm>

#include "supervisor/sockets/tcp_info_counts.hpp"

namespace vantrel::supervisor::device_ws {

PeerProgress::PeerProgress(int socket, std::chrono::milliseconds period, Clock::time_point now)
    : period_(std::max(period, std::chrono::milliseconds(1))),
      acked_(tcp_bytes_acked(socket)),
      moved_at_(now),
      next_look_(now + period_) {}

void PeerProgress::look(int socket, Clock::time_point now) {
  if (now < next_look_) return;
  next_look_ = now + period_;
  const std::optional<std::uint64_t> acked = tcp_bytes_acked(socket);
  if (acked && acked != acked_) moved_at_ = now;
  if (acked) acked_ = acked;
}

PeerProgress::Clock::time_point PeerProgress::idle_since(Clock::time_point waiting_since) const {
  return std::max(waiting_since, moved_at_);
}

}  // namespace vantrel::supervisor::device_ws
