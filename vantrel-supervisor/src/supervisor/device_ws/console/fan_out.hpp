// The console work of a session's ticks and broadcast items: each followed console's new
// lines put in the peer's outbox as far as it has room and reads in time. Console lines are
// never what ends a peer: those it had no room for stay owed, and those its console pushed
// out before they could be sent, or that would reach it too late, are counted to it instead.
// The room is shared among the followed consoles: what reaches the peer in time is divided
// among those that have lines for it, each shows the newest of its lines that fit its share,
// and the frames go out one console after another, starting each tick after the console
// served last, so that a quiet console beside busy ones, or the last of many, has its turn.
// A line too long for the peer to read well within its patience is shown cut.
#pragma once

#include <chrono>
#include <cstddef>

#include "supervisor/device_ws/peer/state.hpp"
#include "supervisor/errors/device_ws_hooks.hpp"

namespace vantrel::supervisor::device_ws {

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

// One console tick for the peer: the lines after each followed server's cursor, as many as
// fit beside the reserve and within what the peer may have waiting unread (`PeerDelivery`),
// shared among the consoles; the rest stays owed. Lines the console pushed out before the
// peer got them, those that would reach it older than `console_line_freshness`, and those
// older than the newest lines that fit a console's share of what reaches the peer in time,
// are counted to it in one line, before the next line it is shown: "[Vantrel] N console
// lines were not shown here.". The lines already waiting in its outbox are judged again
// first. `now` is the tick's time.
ConsoleFollow fan_out_console(PeerState& peer,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Passes one console answer on to the peer when it follows that server.
void relay_rcon_broadcast(PeerState& peer, const errors::RconBroadcastItem& item);

}  // namespace vantrel::supervisor::device_ws
