// Places for connections that wait on their peer (to finish a TLS handshake, to
// authenticate): a fixed number shared by all connections, and optionally a smaller
// number for any one source.
//
// A connection keeps its place while it moves, and loses it to a newcomer once it stalls.
// It moves while it has sent at least a byte and either waits on the server now (its
// token is being checked, or it has finished its handshake and waits for a place to sign
// in) or owes the server its next bytes for less than its stall time. Within a step it has
// begun (the rest of its request, of its PROXY line or hello) that is `StallTimes::
// within_step` from the step's first bytes, and bytes that do not finish the step do not
// start it again. Once the server has answered it (the TLS handshake's reply to its hello,
// the answer to its upgrade), it owes its reply a round trip away: its stall time is then
// `within_step` and twice its round trip, at most `StallTimes::longest`. Its round trip is
// the longest it has taken to reply to the server so far, measured here: the kernel's own
// estimate sees only the hop from the tunnel or the gateway on this computer. Until it has
// replied once it is taken to be `StallTimes::assumed_round_trip`, that of a browser a long
// way off. So a connection that has sent nothing, one upgraded and silent, one that
// trickles its request or its PROXY line a byte at a time, and one that sent its TLS hello
// and no more all stall, however far they got, while a browser, which answers each step
// within its round trip, moves until it has signed in, even one on a satellite link or on
// another continent; one that feigns a slow link holds its place a few seconds at most.
//
// A newcomer takes the place of one that stalls: the one that has done least, the oldest
// among equals. While every place is held by one that moves, there is no place to take:
// the newcomer waits for its turn, newcomers get places in the order they began to wait,
// and the listeners leave the connections behind them in their queue, so that a flood of
// connections that behave like a browser up to the point where they stop gets the places
// one after another as their clocks run out, in the order they came, instead of taking
// each place from the browser that came just before them. A source that already holds its
// share gives up a place of its own instead, whether it moves or not, without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "supervisor/device_ws/runtime/wake_signal.hpp"

namespace vantrel::supervisor::device_ws {

class WaitingPlaces;

// How far a waiting connection has got with its part. A connection only moves forward.
enum class WaiterProgress : std::uint8_t {
  sent_nothing,    // connected; not a byte yet
  sent_handshake,  // its first bytes: a PROXY line or TLS hello while it waits for its handshake, its upgrade
                   // request while it waits to sign in
  upgraded,        // its upgrade has been answered; its token is due
  awaits_server,   // its part is done for now: its token is being checked, or its handshake is over and it
                   // waits for a place to sign in
};

// The source a connection counts under when no PROXY header names one: its peer's address.
// Every loopback address is one source that is not counted apart (empty), since the tunnel
// and a gateway on this computer bring every browser they carry from loopback.
[[nodiscard]] std::string address_source(const boost::asio::ip::address& address);
// The source of an accepted connection by its peer's address; empty when it has none.
[[nodiscard]] std::string connection_source(const boost::asio::ip::tcp::socket& socket);

// One connection's place; given back when released or dropped, exactly once (nothing when
// it was taken away meanwhile).
class WaitingPlace {
 public:
  WaitingPlace() = default;
  WaitingPlace(std::shared_ptr<WaitingPlaces> places, std::uint64_t id) : places_(std::move(places)), id_(id) {}
  WaitingPlace(WaitingPlace&& other) noexcept : places_(std::move(other.places_)), id_(other.id_) {}
  WaitingPlace& operator=(WaitingPlace&& other) noexcept {
    if (this != &other) {
      release();
      places_ = std::move(other.places_);
      id_ = other.id_;
    }
    return *this;
  }
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  ~WaitingPlace() { release(); }

  void release();
  // Records a step the connection has taken; nothing once the place is gone, or for a step
  // it had taken already.
  void advance(WaiterProgress progress);
  // Records that the server has answered the connection (as TLS does its hello, or the
  // answer to its upgrade): it owes its reply from now on, a round trip away, and its clock
  // starts again.
  void answered();
  // Records that bytes of the peer's have come in: when it owed its reply to an answer of
  // the server, the time it took counts toward its round trip, and its clock starts again.
  void heard();
  // The longest the connection has taken to reply to the server, when it has replied.
  [[nodiscard]] std::optional<std::chrono::steady_clock::duration> round_trip() const;

 private:
  std::shared_ptr<WaitingPlaces> places_;
  std::uint64_t id_ = 0;
};

// A newcomer's turn among those waiting for a place: taken when it first finds none, and
// left when it gets one or is dropped. Used by one task at a time.
class WaitingTurn {
 public:
  // `waker` is woken when the turn comes: a place was given back, or the newcomer ahead got
  // one or stopped waiting.
  explicit WaitingTurn(std::weak_ptr<WakeSignal> waker) : waker_(std::move(waker)) {}
  WaitingTurn(const WaitingTurn&) = delete;
  WaitingTurn& operator=(const WaitingTurn&) = delete;
  ~WaitingTurn() { leave(); }

  void leave();

 private:
  friend class WaitingPlaces;
  std::weak_ptr<WakeSignal> waker_;
  std::shared_ptr<WaitingPlaces> places_;  // while it waits
  std::uint64_t number_ = 0;
};

// How long a connection may owe the server its next bytes and still move.
struct StallTimes {
  std::chrono::milliseconds within_step{500};
  std::chrono::milliseconds assumed_round_trip{500};
  std::chrono::milliseconds longest{3'000};

  // How long a connection whose round trip is `round_trip` (none: not known yet) may take
  // to reply to an answer of the server.
  [[nodiscard]] std::chrono::steady_clock::duration reply_time(
      std::optional<std::chrono::steady_clock::duration> round_trip) const;
};

class WaitingPlaces : public std::enable_shared_from_this<WaitingPlaces> {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs a wake-up on the runtime the waiters live in; it may drop it once that runtime
  // has shut down.
  using WakePoster = std::function<void(std::function<void()>)>;

  // `per_source_limit` 0: sources are not counted apart. `now` reads the clock the stages
  // are timed by. Without a `post`, wake-ups run on the thread that gives a place back.
  WaitingPlaces(std::size_t limit, std::size_t per_source_limit, StallTimes stall,
                std::function<Clock::time_point()> now = Clock::now, WakePoster post = {})
      : limit_(limit),
        per_source_limit_(per_source_limit),
        stall_(stall),
        now_(std::move(now)),
        post_(std::move(post)) {}

  // A place for a connection from `source` (empty: none declared, which counts only
  // against the overall limit) that has got as far as `progress`: when the source already
  // holds its share, the one of its own that ranks lowest; otherwise, once it is `turn`'s
  // turn (or nobody waits), a free one or the one of a holder that stalls, the one that
  // has done least and, among equals, the oldest. Nothing while every place is held by one
  // that moves, or others wait ahead; `turn` then waits in line, and its waker is woken
  // when its turn comes or a place is given back to it (a place that comes free by a
  // holder stalling wakes nobody: see `next_stall`). `evict` runs once if this place is
  // taken away later, on the thread that takes it, outside every lock: it must only pass
  // the news to the connection's own strand. `round_trip`: what the connection has shown
  // of its round trip in an earlier stage, if anything.
  [[nodiscard]] std::optional<WaitingPlace> try_take(const std::string& source, WaiterProgress progress,
                                                     std::function<void()> evict, WaitingTurn* turn = nullptr,
                                                     std::optional<Clock::duration> round_trip = std::nullopt);

  // When the first holder that moves now will have stalled, unless it takes a step or
  // leaves before; the end of time when none will.
  [[nodiscard]] Clock::time_point next_stall() const;

  // Places held now.
  [[nodiscard]] std::size_t taken() const;

  // Runs `emptied` with the most places held at once, each time every place has come free
  // after at least `mark` were held at once since they were last all free: the end of a
  // flood. It runs on the thread that gives the last place back, outside every lock. To be
  // set before any place is taken.
  void on_emptied_after(std::size_t mark, std::function<void(std::size_t most_held)> emptied);

 private:
  friend class WaitingPlace;
  friend class WaitingTurn;
  void give_back(std::uint64_t id);
  void leave(std::uint64_t turn);
  // Wakes the newcomer first in line, when one waits.
  [[nodiscard]] std::weak_ptr<WakeSignal> first_in_line_locked() const;
  void wake(std::weak_ptr<WakeSignal> waker) const;
  void advance(std::uint64_t id, WaiterProgress progress);
  void answered(std::uint64_t id);
  void heard(std::uint64_t id);
  [[nodiscard]] std::optional<Clock::duration> round_trip(std::uint64_t id) const;

  // How places are ranked within the holders that move and within those that stall: least
  // done first, then oldest (ids grow).
  using Rank = std::pair<WaiterProgress, std::uint64_t>;

  struct Holder {
    std::string source;
    WaiterProgress progress = WaiterProgress::sent_nothing;
    Clock::time_point since;                                 // its clock's start
    bool owes_reply = false;                                 // to an answer of the server's, given at `since`
    std::optional<Clock::duration> round_trip;               // its slowest reply so far
    Clock::time_point stalls_at = Clock::time_point::max();  // max: never, while it stays at its stage
    bool stalled = false;
    std::function<void()> evict;
  };

  // Files the holder under the ones that move or stall, as it stands at `now`, its clock
  // having started at `holder.since`.
  void file_locked(std::uint64_t id, Holder& holder, Clock::time_point now);
  void unfile_locked(std::uint64_t id, const Holder& holder);
  // Moves the holders whose clock has run out among those that stall.
  void settle_locked(Clock::time_point now);
  // The holder of the source's own that ranks lowest.
  [[nodiscard]] std::uint64_t lowest_of_source_locked(const std::string& source) const;
  // Forgets the place; its eviction callback, when it was held.
  std::function<void()> remove_locked(std::uint64_t id);

  const std::size_t limit_;
  const std::size_t per_source_limit_;
  const StallTimes stall_;
  const std::function<Clock::time_point()> now_;
  const WakePoster post_;
  mutable std::mutex lock_;  // guards the members below
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Holder> holders_;
  std::set<Rank> moving_;
  std::set<Rank> stalled_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> stall_times_;  // holders that move and will stall
  std::map<std::string, std::set<std::uint64_t>> by_source_;           // declared sources only
  // Newcomers that found no place, first in line first.
  struct InLine {
    std::uint64_t turn;
    std::weak_ptr<WakeSignal> waker;
  };
  std::deque<InLine> line_;
  std::uint64_t next_turn_ = 1;
  std::size_t most_held_ = 0;  // at once, since every place was last free
  std::size_t emptied_mark_ = 0;
  std::function<void(std::size_t)> emptied_;
};

// How a connection learns, on its own strand, that its place was taken away: `act` does what
// that means at the stage the connection is in. Set and used on that strand only.
struct Eviction {
  explicit Eviction(boost::asio::any_io_executor strand) : strand(std::move(strand)) {}

  void evict() {
    if (evicted) return;
    evicted = true;
    if (act) act();
  }

  const boost::asio::any_io_executor strand;
  bool evicted = false;
  std::function<void()> act;
};

// The eviction callback of a place: it holds the connection only weakly, so the places may
// keep it after the connection has gone.
[[nodiscard]] inline std::function<void()> evict_on_strand(const std::shared_ptr<Eviction>& eviction) {
  return [weak = std::weak_ptr<Eviction>(eviction)] {
    if (auto alive = weak.lock()) {
      const boost::asio::any_io_executor strand = alive->strand;
      boost::asio::post(strand, [alive = std::move(alive)] { alive->evict(); });
    }
  };
}

}  // namespace vantrel::supervisor::device_ws
