#include "supervisor/device_ws/peer/outbox.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::supervisor::device_ws {

namespace {
// The bytes at or below which the queue counts as drained to half.
std::size_t half_bytes(const detail::OutboxState& state, bool console) {
  return (console ? std::min(state.byte_limit, state.console_bytes) : state.byte_limit) / 2;
}

bool outbox_drained_to(const detail::OutboxState& state, std::size_t bytes) {
  return state.items.size() <= state.capacity / 2 && state.bytes <= bytes;
}
}  // namespace

PeerOutboxSender::PeerOutboxSender(std::shared_ptr<detail::OutboxState> state) : state_(std::move(state)) {
  if (state_) ++state_->senders;
}

TrySend PeerOutboxSender::try_send(OutgoingMessage message) {
  if (!state_ || !state_->receiver_alive) return TrySend::closed;
  if (state_->items.size() >= state_->capacity) return TrySend::full;
  if (message.text.size() > state_->byte_limit - std::min(state_->bytes, state_->byte_limit)) return TrySend::full;
  const std::uint64_t wire = wire_bytes(message);
  state_->bytes += message.text.size();
  state_->bytes_put += wire;
  state_->wire_queued += wire;
  state_->items.push_back(std::move(message));
  state_->wake.notify();
  return TrySend::sent;
}

std::uint64_t wire_bytes(const OutgoingMessage& message) {
  // A close's payload holds its two-byte status code before the reason.
  const std::uint64_t payload = message.text.size() + (message.kind == OutgoingMessage::Kind::close ? 2 : 0);
  const std::uint64_t header = payload < 126 ? 2 : payload < 65'536 ? 4 : 10;
  // TLS 1.2 with AES-GCM: a 5-byte header, an 8-byte explicit nonce and a 16-byte tag.
  constexpr std::uint64_t tls_record = 29;
  return payload + header + tls_record;
}

std::size_t PeerOutboxSender::queued() const { return state_ ? state_->items.size() : 0; }

std::uint64_t PeerOutboxSender::bytes_put() const { return state_ ? state_->bytes_put : 0; }

std::size_t PeerOutboxSender::bytes_queued() const { return state_ ? state_->bytes : 0; }

std::uint64_t PeerOutboxSender::wire_queued() const { return state_ ? state_->wire_queued : 0; }

std::size_t PeerOutboxSender::capacity() const { return state_ ? state_->capacity : 0; }

std::size_t PeerOutboxSender::byte_limit() const { return state_ ? state_->byte_limit : 0; }

bool PeerOutboxSender::has_room(std::size_t messages) const {
  if (!state_) return false;
  return state_->items.size() + messages <= state_->capacity && state_->bytes <= state_->byte_limit / 2;
}

bool PeerOutboxSender::console_line_fits(std::size_t bytes) const {
  if (!state_) return false;
  if (bytes > state_->byte_limit - std::min(state_->bytes, state_->byte_limit)) return false;
  // Whenever the console counts as due again, its next line goes in, however long: the share
  // is passed by one line at most, and the session is never woken for a line that waits.
  if (state_->bytes <= half_bytes(*state_, true)) return true;
  return bytes <= state_->console_bytes - std::min(state_->bytes, state_->console_bytes);
}

void PeerOutboxSender::set_console_bytes(std::size_t bytes) {
  if (state_) state_->console_bytes = bytes;
}

bool PeerOutboxSender::drained_to_half(bool console) const {
  return state_ && outbox_drained_to(*state_, half_bytes(*state_, console));
}

void PeerOutboxSender::on_room(std::function<void()> wake) {
  if (state_) state_->on_room = std::move(wake);
}

void PeerOutboxSender::want_room(bool console) {
  if (!state_) return;
  const std::size_t bytes = half_bytes(*state_, console);
  if (outbox_drained_to(*state_, bytes)) return;
  state_->room_bytes = state_->room_wanted ? std::max(state_->room_bytes, bytes) : bytes;
  state_->room_wanted = true;
}

void PeerOutboxSender::discard_queued() {
  if (!state_) return;
  state_->items.clear();
  state_->bytes = 0;
  state_->wire_queued = 0;
}

std::deque<OutgoingMessage>* PeerOutboxSender::queued_messages() {
  return state_ && state_->receiver_alive ? &state_->items : nullptr;
}

void PeerOutboxSender::requeued(std::int64_t text, std::int64_t wire) {
  if (!state_) return;
  state_->bytes = static_cast<std::size_t>(static_cast<std::int64_t>(state_->bytes) + text);
  state_->bytes_put = static_cast<std::uint64_t>(static_cast<std::int64_t>(state_->bytes_put) + wire);
  state_->wire_queued = static_cast<std::uint64_t>(static_cast<std::int64_t>(state_->wire_queued) + wire);
  if (state_->room_wanted && outbox_drained_to(*state_, state_->room_bytes)) {
    state_->room_wanted = false;
    if (state_->on_room) state_->on_room();
  }
}

void PeerOutboxSender::reset() {
  if (!state_) return;
  if (--state_->senders == 0) state_->wake.notify();
  state_.reset();
}

PeerOutboxReceiver::~PeerOutboxReceiver() {
  if (!state_) return;
  state_->receiver_alive = false;
  state_->items.clear();
  state_->bytes = 0;
  state_->wire_queued = 0;
  // A producer waiting for room learns, at its next send, that the pump has gone.
  if (std::exchange(state_->room_wanted, false) && state_->on_room) state_->on_room();
}

boost::asio::awaitable<std::optional<OutgoingMessage>> PeerOutboxReceiver::receive() {
  // Hold the state across the wait: the receiver may be moved from meanwhile.
  auto state = state_;
  for (;;) {
    if (state->interrupted) co_return std::nullopt;
    if (!state->items.empty()) {
      OutgoingMessage message = std::move(state->items.front());
      state->items.pop_front();
      state->bytes -= message.text.size();
      state->wire_queued -= wire_bytes(message);
      if (state->room_wanted && outbox_drained_to(*state, state->room_bytes)) {
        state->room_wanted = false;
        if (state->on_room) state->on_room();
      }
      co_return message;
    }
    if (state->senders == 0) co_return std::nullopt;
    co_await state->wake.wait();
  }
}

std::size_t PeerOutboxReceiver::queued() const { return state_ ? state_->items.size() : 0; }

void PeerOutboxReceiver::interrupt() { interrupter()(); }

std::function<void()> PeerOutboxReceiver::interrupter() const {
  return [state = state_] {
    state->interrupted = true;
    state->wake.notify();
  };
}

PeerOutbox make_peer_outbox(const boost::asio::any_io_executor& strand, std::size_t capacity, std::size_t byte_limit) {
  auto state = std::make_shared<detail::OutboxState>(strand, capacity, byte_limit);
  return PeerOutbox{PeerOutboxSender(state), PeerOutboxReceiver(state)};
}

}  // namespace vantrel::supervisor::device_ws
