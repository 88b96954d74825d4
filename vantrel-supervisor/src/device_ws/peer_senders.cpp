#include "supervisor/device_ws/peer_senders.hpp"

#include <string>

#include "core/json/write.hpp"
#include "supervisor/device_ws/log.hpp"

namespace vantrel::supervisor::device_ws {

void queue_peer_json(PeerState& peer, const core::json::Value& value) {
  if (peer.closing) return;
  if (peer.outbox.try_send(OutgoingMessage::text_message(core::json::write_compact(value))) != TrySend::sent) {
    device_ws_log_info("dropping a peer whose queue is full");
    peer.closing = true;
  }
}

void queue_peer_close(PeerOutboxSender& outbox, std::string_view reason) {
  (void)outbox.try_send(OutgoingMessage::close(device_close_code, std::string(reason)));
}

// No console backend is read by sessions yet: a tick sends nothing.
void fan_out_console(PeerState&) {}

// Console answers are not relayed to followers yet: the item is dropped.
void relay_rcon_broadcast(PeerState&, const errors::RconBroadcastItem&) {}

}  // namespace vantrel::supervisor::device_ws
