// The small senders every part of a session uses to put messages in a peer's outbox, and
// the console work of a session's ticks and broadcast items. None of them ever waits: a
// message the outbox refuses is dropped, and a dropped JSON message drops the peer.
#pragma once

#include <string_view>

#include "core/json/value.hpp"
#include "supervisor/device_ws/peer_state.hpp"
#include "supervisor/errors/device_ws_hooks.hpp"

namespace vantrel::supervisor::device_ws {

// The status code of the server's own close messages.
inline constexpr std::uint16_t device_close_code = 4001;

// Sends the value as one compact text message; when the outbox refuses it, logs "dropping
// a peer whose queue is full" and marks the peer closing. Nothing for a closing peer.
void queue_peer_json(PeerState& peer, const core::json::Value& value);

// Sends a close message with status 4001 and `reason`; the outcome is ignored.
void queue_peer_close(PeerOutboxSender& outbox, std::string_view reason);

// Outbox slots a console tick leaves free for pings, answers and errors.
inline constexpr std::size_t fan_out_free_slots = 16;

// One console tick for the peer: the lines after each followed server's cursor, servers
// in byte order, as many as fit beside the reserve; the rest stays owed. A peer whose
// console pushed out lines it had not got is marked closing.
void fan_out_console(PeerState& peer);

// Passes one console answer on to the peer when it follows that server.
void relay_rcon_broadcast(PeerState& peer, const errors::RconBroadcastItem& item);

}  // namespace vantrel::supervisor::device_ws
