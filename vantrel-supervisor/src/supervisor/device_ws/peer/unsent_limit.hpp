// What the kernel may hold unsent for one peer (TCP_NOTSENT_LOWAT). Without a bound the
// kernel grows a loopback connection's buffer to megabytes, which a browser on a 20 kB/s
// link takes minutes to read: every console line it is shown would be that old, and none
// could be skipped any more. With it, what waits for a slow peer stays in its outbox and in
// its console, where lines are skipped and told, and what it is shown stays recent. What is
// in flight is not bounded by it, so neither is a far peer's throughput.
//
// A peer that takes its bytes fast may have a loopback segment's worth unsent: below that
// the writer keeps waiting for the peer's acknowledgements between segments, and a browser
// behind the gateway that keeps up with a busy console would be shown fewer of its lines.
//
// The same judgement bounds the console lines a slow peer's outbox holds (about a second of
// its reading), for the same reason one level up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantrel::supervisor::device_ws {

// Unsent bytes the kernel may hold for a slow peer, and for a fast one.
inline constexpr int slow_peer_unsent = 16 * 1024;
inline constexpr int fast_peer_unsent = 64 * 1024;
// A peer that acknowledges this many bytes a second is fast; one that falls below half of
// it is slow again. A slow link's relay taking its buffer's worth at the start stays below.
inline constexpr std::uint64_t fast_peer_rate = 512 * 1024;
// How long the bytes acknowledged are counted before the peer is judged again.
inline constexpr std::chrono::milliseconds unsent_limit_period{250};
// The console text a slow peer's outbox holds: what it takes in this long at its rate, and
// never less than this many bytes (a peer whose rate is not known yet, or that took little
// while little was sent, gets a fair start).
inline constexpr std::chrono::seconds slow_peer_console_lag{1};
inline constexpr std::size_t slow_peer_console_bytes = 16 * 1024;

class PeerUnsentLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the slow peer's limit on the connected TCP socket `socket`: a peer is slow until
  // it has shown otherwise.
  PeerUnsentLimit(int socket, Clock::time_point now);

  // Once a period has passed since the last judgement: the bytes the peer acknowledged
  // meanwhile say whether it is fast, and the limit follows.
  void look(int socket, Clock::time_point now);
  [[nodiscard]] bool fast() const { return fast_; }
  // The most console text to queue for the peer in the host: unbounded for a fast one, about
  // a second of its reading for a slow one, so that the lines it is shown stay recent and
  // the rest wait where they can be skipped and told.
  [[nodiscard]] std::size_t console_bytes() const;

 private:
  std::optional<std::uint64_t> acked_;
  Clock::time_point since_;
  bool fast_ = false;
  std::optional<std::uint64_t> rate_;  // bytes acknowledged a second, smoothed over about a second
};

}  // namespace vantrel::supervisor::device_ws
