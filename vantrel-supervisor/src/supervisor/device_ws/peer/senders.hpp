// The small senders every part of a session uses to put messages in a peer's outbox. None
// of them ever waits: a message the outbox refuses is dropped, and a dropped JSON message
// ends the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/json/value.hpp"
#include "supervisor/device_ws/peer/delivery.hpp"
#include "supervisor/device_ws/peer/outbox.hpp"
#include "supervisor/device_ws/peer/state.hpp"

namespace vantrel::supervisor::device_ws {

// The status code of the server's own close messages.
inline constexpr std::uint16_t device_close_code = 4001;

// Sends the value as one compact text message; when the outbox is full, logs "dropping a
// peer whose queue is full" and marks the peer too far behind (when its pump has ended,
// closing). Nothing for a peer that is being dropped.
void queue_peer_json(PeerState& peer, const core::json::Value& value);

// Sends a close message with status 4001 and `reason`; the outcome is ignored.
void queue_peer_close(PeerOutboxSender& outbox, std::string_view reason);

// Puts a probe (a ping whose answer says how far the peer has read, `PeerDelivery`) in the
// outbox when one is due and there is room for it.
void queue_delivery_probe(PeerState& peer, std::chrono::steady_clock::time_point now);

// Puts the keep-alive ping in the outbox. It is a probe as well: a peer that answers only the
// latest of several pings, the keep-alive among them, confirms every probe before it.
TrySend queue_keepalive(PeerOutboxSender& outbox, PeerDelivery& delivery, std::chrono::steady_clock::time_point now);

}  // namespace vantrel::supervisor::device_ws
