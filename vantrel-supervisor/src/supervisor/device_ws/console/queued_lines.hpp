// Console lines already in a peer's outbox, judged again for their age: a peer whose pace has
// fallen since they were queued would read them too late. Those are taken out and told in a
// notice before the next line of their console that is still shown, which is never one
// taken out: the last line queued of each console stays, as recent as the peer can be shown,
// and so does the line right after a notice that has gone to the peer already.
#pragma once

#include <chrono>

#include "supervisor/device_ws/peer/state.hpp"

namespace vantrel::supervisor::device_ws {

// Judges every console line waiting in the peer's outbox at `now`, by the pace the peer
// reads at now and what waits ahead of each.
void judge_queued_console_lines(PeerState& peer, std::chrono::steady_clock::time_point now);

}  // namespace vantrel::supervisor::device_ws
