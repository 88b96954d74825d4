// How long what is sent to a peer takes to be read there, measured end to end. The bytes a
// connection acknowledges say only that the peer's kernel, or a tunnel between, took them:
// a tunnel may hold megabytes, and a slow reader's receive buffer many seconds of them. A
// peer answers a ping only once it has read everything sent before it, so pings put among
// its messages (probes) tell how much of what it was sent it has read, and how fast it
// reads. From them the session keeps what waits unread for the peer to what it reads in a
// moment (whatever waits beyond the host's reach is read before anything sent later, and
// only lines still in the host can be skipped), the console tick skips the lines that would
// reach it too late, and an answer counts as the peer reading even while its connection
// acknowledges nothing.
//
// What is not known is taken at its slowest. A peer that has not answered a probe yet is
// taken to read at the floor's pace, and is sent no more than the floor beyond that. Its
// first measure comes with what it is first sent: the answer to the probe behind that text
// (the answer to one ahead of it shows only the way there and back), over the time since
// that text went; nothing is judged by a pace before then. A pace is what the peer read
// lately: it is remembered for a few seconds only, and a probe that has waited longer than
// that pace allows lowers it, so that a peer whose reading falls is seen to read slowly
// within seconds, long before the probe behind its backlog is answered.
// A peer may answer only the latest of several pings, or none for a while (RFC 6455 lets
// it): an answer confirms every probe before it, and a probe left unanswered never stops
// the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor::device_ws {

// The oldest a console line may be when the peer reads it.
inline constexpr std::chrono::seconds console_line_freshness{10};
// What may wait unread for a peer, never less than `delivery_floor_bytes` (the least a peer
// on a very slow link is sent at a time). Counted on the wire (`wire_bytes`): the floor is
// four seconds of a browser reading at the floor's pace, which leaves it room within the
// freshness.
inline constexpr std::uint64_t delivery_floor_bytes = 4 * 1024;
// The pace a peer is taken to read at while nothing better is known: the slowest browser
// served, 1 kB a second.
inline constexpr double delivery_floor_pace = 1'024.0;
// What may wait unread beyond the floor: what the peer reads in this long and twice its
// round trip (the pipe to it stays full while answers travel back), at its pace now. Kept
// short, because what has left the host cannot be skipped any more: a peer whose pace falls
// two hundredfold reads what waits for it in a few seconds of its new pace.
inline constexpr std::chrono::milliseconds delivery_pipe_time{30};
// Ahead of console lines, a probe goes out this often, and sooner when a quarter of what
// may wait unread has been sent since the last one; and behind the last text sent when all
// of it has been.
inline constexpr std::chrono::milliseconds delivery_probe_period{250};
inline constexpr std::size_t delivery_probes_in_flight = 64;
// The reading rate: the bytes confirmed read over about `delivery_rate_span`, the best of
// those figures over `delivery_rate_memory` (a console that goes quiet for a moment does
// not make a fast reader look slow); older figures are forgotten, and with them the pace.
inline constexpr std::chrono::milliseconds delivery_rate_span{2'000};
inline constexpr std::chrono::milliseconds delivery_rate_memory{5'000};

class PeerDelivery {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a probe is to go out now; `sent` is what was put in the peer's outbox so far
  // (`PeerOutboxSender::bytes_put`). Never while nothing has been sent since the last one,
  // or too many wait for their answers; to a peer that has not answered yet, once a period
  // or behind each quarter of the floor sent.
  [[nodiscard]] bool probe_due(std::uint64_t sent, Clock::time_point now);
  // The payload of the next probe's ping.
  [[nodiscard]] std::string probe_payload() const;
  // The probe whose payload was taken last went into the outbox, `sent` being what had been
  // put in it then, the probe included. (The keep-alive is a probe too, queued whether one is
  // due or not.)
  void probe_queued(std::uint64_t sent, Clock::time_point now);
  // A pong came with `payload`: true when it answered a probe that had not been answered.
  bool answered(std::string_view payload, Clock::time_point now);
  // What had been put in the outbox before `at` (a position as `sent` counts them) grew by
  // `bytes` before it went (shrank, when negative: lines taken out again): the probes from
  // there on stand that much later in what the peer is sent.
  void shifted(std::uint64_t at, std::int64_t bytes);

  // Whether the peer has answered a probe behind text it was sent, and so is judged by its
  // answers.
  [[nodiscard]] bool measured() const { return measured_; }
  // The pace the peer reads at now, in bytes a second: the best its answers showed lately,
  // lowered by a probe that has waited longer than that allows; the floor's pace when nothing
  // is known (it has not answered, or answered too long ago).
  [[nodiscard]] double pace(Clock::time_point now) const;
  // What is taken to wait unread for the peer, of `sent`: what its answers have not
  // confirmed; for a peer not measured, what it could not have read at the floor's pace.
  [[nodiscard]] std::uint64_t unread(std::uint64_t sent, Clock::time_point now);
  // What may wait unread for it now (see `delivery_pipe_time`).
  [[nodiscard]] std::uint64_t window(Clock::time_point now) const;
  // The console text that may still be sent beside what waits unread.
  [[nodiscard]] std::uint64_t console_room(std::uint64_t sent, Clock::time_point now);
  // How long a message sent now will take to be read, as far as that is proven: behind what
  // waits unread at its pace for a peer shown to read slowly, else its round trip (nothing
  // is given up on a guess).
  [[nodiscard]] Clock::duration expected_delay(std::uint64_t sent, Clock::time_point now);
  // The shortest round trip seen: the way to the peer and back with nothing queued ahead.
  [[nodiscard]] Clock::duration round_trip() const { return shortest_trip_.value_or(Clock::duration::zero()); }
  // Whether console lines wait for the peer to read more of what it was sent: it then has more
  // to take than it is sent, and what its answers show is its own pace.
  void holding(bool lines_wait) { holding_ = lines_wait; }
  // Whether it is shown to read no faster than its pace: its answers showed that pace lately
  // while it had more to read than it took, or a probe has waited longer than the pace they
  // showed allows. Only then are lines judged by that pace, and passed over for newer ones;
  // a peer not shown to be slow is given up nothing on a guess.
  [[nodiscard]] bool shown_slow(Clock::time_point now) const { return proven_pace(now).has_value(); }
  // The pace it is shown to read at, no faster (see `shown_slow`); nothing when it is not.
  [[nodiscard]] std::optional<double> proven_pace(Clock::time_point now) const;
  // Since when a measured peer could have answered the oldest probe that waits, had it read
  // what was sent before it at the pace it showed (the patience runs from then, not from
  // when the probe was queued behind seconds of unread lines); nothing when none waits.
  [[nodiscard]] std::optional<Clock::time_point> waiting_since(Clock::time_point now) const;
  // When the peer last answered a probe.
  [[nodiscard]] std::optional<Clock::time_point> last_answer() const { return last_answer_; }

 private:
  struct Probe {
    std::uint64_t id = 0;
    std::uint64_t sent = 0;  // the text sent before it
    Clock::time_point at;
  };
  struct Confirmed {
    Clock::time_point at;
    std::uint64_t bytes = 0;
    bool more = false;  // a later probe still waited, or lines waited for room: it had more to take
  };
  struct Rate {
    Clock::time_point at;
    double bytes_per_second = 0;
    // The peer had more to read from the start of the figure's span on: the figure is its
    // pace, not merely what there was to read.
    bool full = false;
  };

  // The best pace its answers showed within the memory (with `full_only`, of those that
  // measured its pace itself); nothing when none did.
  [[nodiscard]] std::optional<double> remembered_pace(Clock::time_point now, bool full_only = false) const;
  // The most it can be reading at now, as the oldest probe waiting says; nothing while that
  // has waited no longer than a round trip.
  [[nodiscard]] std::optional<double> waiting_bound(Clock::time_point now) const;

  std::uint64_t next_id_ = 1;
  std::deque<Probe> waiting_;  // oldest first, at most `delivery_probes_in_flight`
  // When the oldest probe left out of `waiting_` went, while none has been answered since.
  std::optional<Clock::time_point> unanswered_since_;
  std::uint64_t probed_ = 0;  // `sent` at the last probe
  std::optional<Clock::time_point> probed_at_;
  std::uint64_t confirmed_ = 0;  // the text known to be read
  std::optional<Clock::time_point> last_answer_;
  std::deque<Confirmed> confirmations_;  // over the last rate span, and one before it
  std::deque<Rate> rates_;               // over the rate memory
  std::optional<Clock::duration> shortest_trip_;
  bool holding_ = false;
  // The first probe queued, which the first measure runs from; and whether an answer has
  // confirmed text sent after it.
  std::optional<Probe> first_probe_;
  bool measured_ = false;
  // Before its first answer: what the peer is taken to have read at the floor's pace, as of
  // `presumed_at_`.
  std::uint64_t presumed_ = 0;
  std::optional<Clock::time_point> presumed_at_;
};

}  // namespace vantrel::supervisor::device_ws
