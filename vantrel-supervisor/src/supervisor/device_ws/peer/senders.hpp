// The small senders every part of a session uses to put messages in a peer's outbox, and
// the console work of a session's ticks and broadcast items. None of them ever waits: a
// message the outbox refuses is dropped, and a dropped JSON message ends the peer. Console
// lines are never what ends one: those the peer had no room for stay owed, and those its
// console pushed out before they could be sent are counted to it instead.
#pragma once

#include <chrono>
#include <string_view>

#include "core/json/value.hpp"
#include "supervisor/device_ws/peer/delivery.hpp"
#include "supervisor/device_ws/peer/outbox.hpp"
#include "supervisor/device_ws/peer/state.hpp"
#include "supervisor/errors/device_ws_hooks.hpp"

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

// Outbox slots a console tick leaves free for pings, answers and errors.
inline constexpr std::size_t fan_out_free_slots = 16;
// How soon a console that is printing fast is read again: a console keeps 2,000 lines, so
// one printing 80,000 lines a second still has every line for a peer that reads this often,
// while one that prints less than `console_busy_lines` between reads waits for the tick.
inline constexpr std::chrono::milliseconds console_follow_period{25};
inline constexpr std::size_t console_busy_lines = 64;

// Where a console tick left the peer's consoles, for when to read them next.
enum class ConsoleFollow {
  quiet,     // little or nothing new: the next tick
  printing,  // many lines went out and none is owed: again soon
  owed,      // lines wait for room: again once the pump has taken the outbox down to half
  held,      // lines wait until the peer has read more of what it was sent: again once it
             // answers a probe, or at the next tick
};

// How much sooner than `console_line_freshness` a line is to reach the peer: its age is
// known only to within a read of its console, the game's output takes its time to come, and
// the time it will take to be read is foreseen from the last answers only.
inline constexpr std::chrono::seconds console_freshness_margin{2};
// The lines a console held before the peer followed it are of unknown age, printed a moment
// or hours ago: the peer is shown them only as far as they reach it within this long of
// its subscribing (a reader that keeps up takes them all at once), and told the rest.
inline constexpr std::chrono::seconds console_history_reach{4};

// One console tick for the peer: the lines after each followed server's cursor, servers in
// byte order, as many as fit beside the reserve; the rest stays owed. Lines the console
// pushed out before the peer got them, and those that would reach it older than
// `console_line_freshness`, are counted to it in one line, before the next line it is
// shown: "[Vantrel] N console lines were not shown here.". A peer that answers probes is
// sent no more console text than it reads in a few seconds (`PeerDelivery`). `now` is the
// tick's time.
ConsoleFollow fan_out_console(PeerState& peer,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Passes one console answer on to the peer when it follows that server.
void relay_rcon_broadcast(PeerState& peer, const errors::RconBroadcastItem& item);

}  // namespace vantrel::supervisor::device_ws
