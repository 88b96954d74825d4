// Since when a peer has taken nothing of what waits for it. A peer reads when its
// connection acknowledges bytes, not when a write completes: on a slow link the bytes
// acknowledged move on every moment while one write may wait for seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantrel::supervisor::device_ws {

class PeerProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // Follows a connection from `now` (its TCP socket `socket`), looking at its count of
  // acknowledged bytes at most once every `period`.
  PeerProgress(int socket, std::chrono::milliseconds period, Clock::time_point now);

  // Looks at the count of the connection's socket (taken afresh: a socket closed meanwhile
  // answers nothing) again when a period has passed since the last look: when it has moved
  // on, the peer took bytes now.
  void look(int socket, Clock::time_point now);
  // When the peer last took bytes as far as the looks saw, but not before `waiting_since`
  // (when what waits for it began to wait).
  [[nodiscard]] Clock::time_point idle_since(Clock::time_point waiting_since) const;
  // When the next look is due.
  [[nodiscard]] Clock::time_point next_look() const { return next_look_; }

 private:
  std::chrono::milliseconds period_;
  std::optional<std::uint64_t> acked_;
  Clock::time_point moved_at_;
  Clock::time_point next_look_;
};

}  // namespace vantrel::supervisor::device_ws
