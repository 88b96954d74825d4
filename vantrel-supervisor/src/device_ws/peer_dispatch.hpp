// The handling of one text message of a peer.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "supervisor/device_ws/peer_state.hpp"

namespace vantrel::supervisor::device_ws {

// Handles the message and answers whether the connection goes on. Awaited by the session
// before anything else of the peer happens.
[[nodiscard]] boost::asio::awaitable<bool> dispatch_peer_message(PeerState& peer, std::string_view text);

}  // namespace vantrel::supervisor::device_ws
