#include "supervisor/device_ws/peer_dispatch.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/device_ws/protocol.hpp"
#include "core/json/parse.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/peer_senders.hpp"

namespace vantrel::supervisor::device_ws {

// Tokens cannot be verified by this server yet, so no peer ever authenticates: an "auth"
// with a token is rejected, and anything else from an unauthenticated peer ends the
// connection.
boost::asio::awaitable<bool> dispatch_peer_message(PeerState& peer, std::string_view text) {
  auto document = core::json::parse_value(text);
  if (!document) {
    queue_peer_json(peer, core::device_ws::device_error_json("Invalid JSON"));
    co_return true;
  }
  std::string type;
  if (document->is_object()) {
    const auto member = document->find("type");
    if (member != document->end() && member->is_string()) type = member->get<std::string>();
  }
  if (type != "auth") {
    queue_peer_json(peer, core::device_ws::device_error_json("Not authenticated"));
    queue_peer_close(peer.outbox, "not authenticated");
    co_return false;
  }
  const auto token = document->find("token");
  if (token == document->end() || !token->is_string()) {
    queue_peer_json(peer, core::device_ws::device_error_json("auth requires token"));
    co_return true;
  }
  device_ws_log_info("rejected a token: this device cannot verify tokens");
  queue_peer_json(peer, core::device_ws::device_error_json("Invalid token"));
  queue_peer_close(peer.outbox, "invalid token");
  co_return false;
}

}  // namespace vantrel::supervisor::device_ws
