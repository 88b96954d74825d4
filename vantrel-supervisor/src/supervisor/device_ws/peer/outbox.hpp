// One peer's queue of outgoing WebSocket messages: bounded in messages and in bytes, with
// any number of sending ends and one receiving end (the peer's output pump). Nobody waits to put a message in:
// a try-send answers sent, full (the message is dropped) or closed (the pump has ended).
// A producer that found too little room asks to be woken once the pump has taken the queue
// down to half, and fills it again then: the queue is refilled as fast as the peer reads.
// The queue closes for the pump once every sending end is gone. Everything touching one
// outbox runs on the peer's strand, so it needs no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "supervisor/device_ws/runtime/wake_signal.hpp"

namespace vantrel::supervisor::device_ws {

inline constexpr std::size_t peer_outbox_capacity = 512;
// The most text the queued messages of one peer may hold together: a few large answers
// (application logs) fill it long before the message count does.
inline constexpr std::size_t peer_outbox_byte_limit = 8 * 1024 * 1024;

// What a console frame in the queue is, for judging it again while it waits: a line of a
// followed console, or the notice that tells lines of it not shown.
struct ConsoleFrameTag {
  std::shared_ptr<const std::string> server_id;
  // The line was printed after this moment (its age is known to within a console read).
  std::chrono::steady_clock::time_point printed_after;
  std::uint64_t told = 0;  // the lines a notice tells; 0 for a line
  // A line that comes right after a notice of its console: once that notice has gone to the
  // peer, this line stays, however late (two notices in a row would show nothing between).
  bool after_notice = false;
};

struct OutgoingMessage {
  enum class Kind { text, ping, close };
  Kind kind = Kind::text;
  std::string text;                   // the message's text, the ping's payload, or the close message's reason
  std::optional<std::uint16_t> code;  // a close message's status; none: a close without one
  std::optional<ConsoleFrameTag> console;

  [[nodiscard]] static OutgoingMessage text_message(std::string text) { return {Kind::text, std::move(text), {}, {}}; }
  // A ping's payload is echoed in the peer's pong.
  [[nodiscard]] static OutgoingMessage ping(std::string payload = {}) {
    return {Kind::ping, std::move(payload), {}, {}};
  }
  [[nodiscard]] static OutgoingMessage close(std::uint16_t code, std::string reason) {
    return {Kind::close, std::move(reason), code, {}};
  }
};

enum class TrySend { sent, full, closed };

// What a message takes on the wire, framing counted: its payload, its WebSocket header, and
// what a TLS record adds around it (the most this server's suites add; a connection without
// TLS is counted the same). Every message is flushed on its own, so each is a record of its
// own. At a browser's slowest pace the framing is seconds of its reading.
[[nodiscard]] std::uint64_t wire_bytes(const OutgoingMessage& message);

namespace detail {
struct OutboxState {
  OutboxState(const boost::asio::any_io_executor& strand, std::size_t capacity, std::size_t byte_limit)
      : capacity(capacity), byte_limit(byte_limit), wake(strand) {}
  const std::size_t capacity;
  const std::size_t byte_limit;
  std::deque<OutgoingMessage> items;
  std::size_t bytes = 0;  // the text of `items` together
  // What every message put in so far takes on the wire (`wire_bytes`): where in the peer's
  // stream a message stands; and what those in `items` take.
  std::uint64_t bytes_put = 0;
  std::uint64_t wire_queued = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool interrupted = false;  // the receiver is being aborted: receives answer nothing
  WakeSignal wake;           // the receiver's
  // The most console text the queue holds for a peer that takes its bytes slowly: lines
  // beyond it wait in the console, where they can be skipped and told, instead of growing
  // old here. Unbounded for a peer that keeps up.
  std::size_t console_bytes = std::numeric_limits<std::size_t>::max();
  // A producer waits for the queue to drain to half (of its bytes, or of the console's
  // share of them: `room_bytes`); `on_room` wakes it once it has.
  bool room_wanted = false;
  std::size_t room_bytes = 0;
  std::function<void()> on_room;
};
}  // namespace detail

class PeerOutboxSender {
 public:
  PeerOutboxSender() = default;
  explicit PeerOutboxSender(std::shared_ptr<detail::OutboxState> state);
  PeerOutboxSender(const PeerOutboxSender& other) : PeerOutboxSender(other.state_) {}
  PeerOutboxSender(PeerOutboxSender&& other) noexcept : state_(std::move(other.state_)) {}
  PeerOutboxSender& operator=(PeerOutboxSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~PeerOutboxSender() { reset(); }

  [[nodiscard]] TrySend try_send(OutgoingMessage message);
  // Messages waiting for the pump now.
  [[nodiscard]] std::size_t queued() const;
  // What every message put in so far takes on the wire, sent or waiting (`wire_bytes`).
  [[nodiscard]] std::uint64_t bytes_put() const;
  // The text of the messages waiting for the pump now, and what they take on the wire.
  [[nodiscard]] std::size_t bytes_queued() const;
  [[nodiscard]] std::uint64_t wire_queued() const;
  [[nodiscard]] std::size_t capacity() const;
  [[nodiscard]] std::size_t byte_limit() const;
  // Whether `messages` more fit now, and the queued text leaves at least half the byte
  // bound free (room for an answer of any size the server gives).
  [[nodiscard]] bool has_room(std::size_t messages) const;
  // Whether a console line of `bytes` (with what goes in along with it) may go in beside what
  // is queued: within the queue's bytes always, and within the console's share of them
  // unless the queue holds no more than half of that share.
  [[nodiscard]] bool console_line_fits(std::size_t bytes) const;
  // Bounds the console's share of the queued bytes (see `OutboxState::console_bytes`).
  void set_console_bytes(std::size_t bytes);
  // Whether the pump has taken the queue down to half its messages and half its bytes; for
  // the console, half its share of the bytes.
  [[nodiscard]] bool drained_to_half(bool console = false) const;
  // What runs (on the strand) once the pump has taken the queue down to half after
  // `want_room`; set once, by the producer that waits.
  void on_room(std::function<void()> wake);
  // Asks for that wake-up, once, unless the queue is at half or less already. Asked for
  // the console and for another producer, it comes at the first of the two.
  void want_room(bool console = false);
  // Lets go of every message not yet taken by the pump.
  void discard_queued();
  // The messages waiting for the pump, oldest first, for the console to judge its frames
  // again (on the peer's strand); `requeued` then says how their text changed.
  [[nodiscard]] std::deque<OutgoingMessage>* queued_messages();
  // The queued messages' text grew by `text` bytes and their wire bytes by `wire` (both
  // negative when some were taken out).
  void requeued(std::int64_t text, std::int64_t wire);
  // Lets go of the outbox (the last sending end closes it for the pump).
  void reset();

 private:
  std::shared_ptr<detail::OutboxState> state_;
};

class PeerOutboxReceiver {
 public:
  explicit PeerOutboxReceiver(std::shared_ptr<detail::OutboxState> state) : state_(std::move(state)) {}
  PeerOutboxReceiver(PeerOutboxReceiver&&) noexcept = default;
  PeerOutboxReceiver& operator=(PeerOutboxReceiver&&) = delete;
  PeerOutboxReceiver(const PeerOutboxReceiver&) = delete;
  PeerOutboxReceiver& operator=(const PeerOutboxReceiver&) = delete;
  // Sending ends answer closed from now on.
  ~PeerOutboxReceiver();

  // The next message, oldest first; nothing once the outbox is closed and empty.
  boost::asio::awaitable<std::optional<OutgoingMessage>> receive();
  // Messages waiting behind the one last received.
  [[nodiscard]] std::size_t queued() const;
  // Makes the receive in progress, and every later one, answer nothing at once (the
  // pump is being aborted).
  void interrupt();
  // The same as a callable that stays usable after the receiver is gone.
  [[nodiscard]] std::function<void()> interrupter() const;

 private:
  std::shared_ptr<detail::OutboxState> state_;
};

struct PeerOutbox {
  PeerOutboxSender sender;
  PeerOutboxReceiver receiver;
};

[[nodiscard]] PeerOutbox make_peer_outbox(const boost::asio::any_io_executor& strand,
                                          std::size_t capacity = peer_outbox_capacity,
                                          std::size_t byte_limit = peer_outbox_byte_limit);

}  // namespace vantrel::supervisor::device_ws
