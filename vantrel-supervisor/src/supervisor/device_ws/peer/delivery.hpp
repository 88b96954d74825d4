// How long what is sent to a peer takes to be read there, measured end to end. The bytes a
// connection acknowledges say only that the peer's kernel, or a tunnel between, took them:
// a tunnel may hold megabytes, and a slow reader's receive buffer many seconds of them. A
// peer answers a ping only once it has read everything sent before it, so pings put among
// its messages (probes) tell how much of what it was sent it has read, and how fast it
// reads. From them the session keeps what waits unread for the peer to a few seconds of its
// reading, the console tick skips the lines that would reach it too late, and an answer
// counts as the peer reading even while its connection acknowledges nothing.
//
// A peer that has never answered a probe is not judged by them: what it is sent is bounded
// by its outbox and by what its connection holds, and the keep-alive ends it when it
// answers no ping at all. Right after it opens a console, while its first answer may still
// come, it is sent no more than the floor. A peer may answer only the latest of several pings, or
// none for a while (RFC 6455 lets it): an answer confirms every probe before it, and a
// probe left unanswered never stops the next one.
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
// What may wait unread for a peer that answers probes: about this long of its reading, and
// never less than `delivery_floor_bytes` (a new peer's start, and the least a peer on a
// very slow link is sent at a time). Counted on the wire (`wire_bytes`): the floor is four
// seconds of a browser reading 1 kB a second, which leaves it room within the freshness.
inline constexpr std::chrono::seconds delivery_hold{3};
inline constexpr std::uint64_t delivery_floor_bytes = 4 * 1024;
// How long after it opens a console a peer that has not answered yet is held to the floor:
// an answer from a browser comes within a round trip of the probe ahead of the history.
inline constexpr std::chrono::seconds delivery_first_answer_wait{2};
// Ahead of console lines, a probe goes out this often, and sooner when a quarter of what
// may wait unread has been sent since the last one; and behind the last text sent when all
// of it has been.
inline constexpr std::chrono::milliseconds delivery_probe_period{250};
inline constexpr std::size_t delivery_probes_in_flight = 64;
// The reading rate: the bytes confirmed read over about `delivery_rate_span`, the best of
// those figures over `delivery_rate_memory` (a console that goes quiet for a moment does
// not make a fast reader look slow).
inline constexpr std::chrono::milliseconds delivery_rate_span{2'000};
inline constexpr std::chrono::milliseconds delivery_rate_memory{5'000};

class PeerDelivery {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a probe is to go out now; `sent` is what was put in the peer's outbox so far
  // (`PeerOutboxSender::bytes_put`). Never while nothing has been sent since the last one,
  // or too many wait for their answers; to a peer that has not answered yet, once a period.
  [[nodiscard]] bool probe_due(std::uint64_t sent, Clock::time_point now) const;
  // The payload of the next probe's ping.
  [[nodiscard]] std::string probe_payload() const;
  // The probe whose payload was taken last went into the outbox, `sent` being what had been
  // put in it then, the probe included. (The keep-alive is a probe too, queued whether one is
  // due or not.)
  void probe_queued(std::uint64_t sent, Clock::time_point now);
  // A pong came with `payload`: true when it answered a probe that had not been answered.
  bool answered(std::string_view payload, Clock::time_point now);

  // The peer has just opened a console (`sent` put in its outbox so far, its probe ahead of
  // the history included): until it has answered, or its answer is late, it is held to the
  // floor.
  void opening(std::uint64_t sent, Clock::time_point now);

  // Whether the peer has answered a probe, and so is judged by them.
  [[nodiscard]] bool measured() const { return last_answer_.has_value(); }
  // The console text that may still be sent beside what waits unread; unbounded for a peer
  // that is not measured, once its first answer is late.
  [[nodiscard]] std::uint64_t console_room(std::uint64_t sent, Clock::time_point now) const;
  // How long a message sent now will take to be read (nothing known: none).
  [[nodiscard]] Clock::duration expected_delay(std::uint64_t sent) const;
  // The peer had no room left for its console at `now`: it reads at its own pace, which its
  // answers measure, so what is sent behind a line delays that line by as much.
  void held(Clock::time_point now) { held_at_ = now; }
  // Whether it had none within the span its rate is remembered over.
  [[nodiscard]] bool backlogged(Clock::time_point now) const {
    return held_at_ && now - *held_at_ <= delivery_rate_memory;
  }
  // Since when the oldest unanswered probe of a measured peer has waited; nothing when none
  // waits.
  [[nodiscard]] std::optional<Clock::time_point> waiting_since() const;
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
  };
  struct Rate {
    Clock::time_point at;
    double bytes_per_second = 0;
  };

  // What may wait unread.
  [[nodiscard]] std::uint64_t window() const;
  [[nodiscard]] std::optional<double> rate() const;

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
  std::optional<double> best_rate_;      // the best of `rates_`
  std::optional<Clock::duration> shortest_trip_;
  // When it last opened a console before it answered, and what had been put in its outbox
  // then.
  std::optional<Clock::time_point> opened_at_;
  std::uint64_t opened_sent_ = 0;
  std::optional<Clock::time_point> held_at_;
};

}  // namespace vantrel::supervisor::device_ws
