#include "supervisor/device_ws/peer/senders.hpp"

#include <string>

#include "core/json/write.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/log/limited.hpp"

namespace vantrel::supervisor::device_ws {

namespace {

// The peer's queue turned a JSON message away: it is not taking what it is sent.
void drop_peer_with_full_queue(PeerState& peer) {
  device_ws_log_info("dropping a peer whose queue is full");
  supervisor::log_limited("A browser's queue ({} messages, {} MiB) is full; closing it.", peer.outbox.capacity(),
                          peer.outbox.byte_limit() / (1024 * 1024));
  peer.too_far_behind = true;
}

}  // namespace

void queue_peer_json(PeerState& peer, const core::json::Value& value) {
  if (peer.closing || peer.too_far_behind) return;
  switch (peer.outbox.try_send(OutgoingMessage::text_message(core::json::write_compact(value)))) {
    case TrySend::sent: break;
    case TrySend::full: drop_peer_with_full_queue(peer); break;
    case TrySend::closed:
      device_ws_log_info("dropping a peer whose queue is full");
      peer.closing = true;
      break;
  }
}

void queue_delivery_probe(PeerState& peer, std::chrono::steady_clock::time_point now) {
  // A probe that finds no room stays due, and is tried again at the next chance.
  if (peer.delivery->probe_due(peer.outbox.bytes_put(), now)) (void)queue_keepalive(peer.outbox, *peer.delivery, now);
}

TrySend queue_keepalive(PeerOutboxSender& outbox, PeerDelivery& delivery, std::chrono::steady_clock::time_point now) {
  const TrySend sent = outbox.try_send(OutgoingMessage::ping(delivery.probe_payload()));
  if (sent == TrySend::sent) delivery.probe_queued(outbox.bytes_put(), now);
  return sent;
}

void queue_peer_close(PeerOutboxSender& outbox, std::string_view reason) {
  (void)outbox.try_send(OutgoingMessage::close(device_close_code, std::string(reason)));
}
}  // namespace vantrel::supervisor::device_ws
