// One upgraded peer's record, owned by its session task and lent, one step at a time, to
// the dispatch, the console tick and the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "supervisor/device_ws/console/history_snapshots.hpp"
#include "supervisor/device_ws/console/line_ages.hpp"
#include "supervisor/device_ws/peer/delivery.hpp"
#include "supervisor/device_ws/peer/outbox.hpp"
#include "supervisor/device_ws/runtime/shared_state.hpp"

namespace vantrel::supervisor::device_ws {

// A connection's place among those waiting to authenticate; given back when the peer
// authenticates or the connection ends, or taken away for a newer connection.
using AuthWaitGuard = WaitingPlace;

struct PeerState {
  std::optional<std::string> token;
  std::shared_ptr<DeviceWsShared> server;
  std::set<std::string> subscriptions;  // ascending byte order
  std::map<std::string, std::uint64_t> cursors;
  PeerOutboxSender outbox;
  std::uint64_t id = 0;
  AuthWaitGuard auth_wait;
  std::optional<std::map<std::string, std::uint8_t>> server_roles;
  bool authenticated = false;
  std::optional<bool> device_access;
  // When the two membership answers above were received; each is asked again a minute on.
  std::optional<std::chrono::steady_clock::time_point> server_roles_at;
  std::optional<std::chrono::steady_clock::time_point> device_access_at;
  // When the rights behind the followed consoles were last looked at.
  std::optional<std::chrono::steady_clock::time_point> following_checked_at;
  // The session's place among its account's sessions, from authentication on.
  std::optional<SubjectSession> subject_session;
  // How long what the peer is sent takes to be read there; shared with the WebSocket's
  // control callback, which takes the answers to its probes.
  std::shared_ptr<PeerDelivery> delivery = std::make_shared<PeerDelivery>();
  // How old the lines of each followed console are.
  std::map<std::string, ConsoleLineAges> console_ages;
  // The history of a console read when the peer subscribed, while the peer is still owed
  // lines of it (its cursor lies in it): a console that prints fast pushes them out of its
  // own history long before a slow reader, or even a fast one, is sent them. Shared with
  // the peers that subscribed within the same moment; subscribing again replaces it.
  std::map<std::string, std::shared_ptr<const ConsoleSnapshot>> owed_histories;
  // Per followed console, the lines owed to the peer before its pace was first measured: those
  // numbered below this. What it is shown of them is judged by their own age alone, never
  // given up for newer lines by a share of what reaches it in time: its first figures say
  // only what the host let it have, and a reader that keeps up is shown the whole history.
  std::map<std::string, std::uint64_t> owed_unmeasured;
  // The console whose frame went out last: the next tick serves the consoles after it first,
  // so that each followed console has its turn however little room there is.
  std::string console_served_last;
  // How long the peer may read nothing while something waits for it (the session's
  // patience): a line it cannot read well within it is shown cut.
  std::chrono::milliseconds read_patience{10'000};
  bool closing = false;  // the peer is to be dropped without a closing handshake
  // The peer takes too little of what it is sent: what waits for it is let go, and once the
  // message being written has gone out, a close frame says why.
  bool too_far_behind = false;
};

// The next peer id: 1 for the process's first upgraded peer, never reused, also not across
// a stop and start of the server.
[[nodiscard]] std::uint64_t take_peer_id();
// The id the next upgraded peer will get, without taking it.
[[nodiscard]] std::uint64_t peek_next_peer_id();

}  // namespace vantrel::supervisor::device_ws
