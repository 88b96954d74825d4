// The handling of one text message of a peer: parsing by the peer's state, the access
// rule of its type, and its handler.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json/value.hpp"
#include "supervisor/device_ws/peer/state.hpp"

namespace vantrel::supervisor::device_ws {

struct AuthMessage {
  std::string token;
};
struct SubscribeLogsMessage {
  std::string server_id;
};
struct UnsubscribeLogsMessage {
  std::string server_id;
};
struct RconMessage {
  std::string server_id;
  std::string command;  // trimmed
};
struct GetAppLogsMessage {};

using PeerMessage =
    std::variant<AuthMessage, SubscribeLogsMessage, UnsubscribeLogsMessage, RconMessage, GetAppLogsMessage>;

// Why a message was refused before any handler ran: the "error" text, and whether the
// refusal ends the connection (anything but a well-formed "auth" from a peer that has not
// signed in).
struct ParseRefusal {
  std::string message;
  bool ends_connection = false;

  friend bool operator==(const ParseRefusal&, const ParseRefusal&) = default;
};

// The member when it is a JSON string; else "{type} requires {field}".
[[nodiscard]] std::expected<std::string, ParseRefusal> required_text_field(const core::json::Value& object,
                                                                           std::string_view type,
                                                                           std::string_view field);

// The message as a peer in that state may send it.
[[nodiscard]] std::expected<PeerMessage, ParseRefusal> parse_peer_message(std::string_view text, bool authenticated);

// Handles the message and answers whether the connection goes on. Awaited by the session
// before anything else of the peer happens.
[[nodiscard]] boost::asio::awaitable<bool> dispatch_peer_message(PeerState& peer, std::string_view text);

// For an authenticated peer: whether its token still holds against the keys already held
// (signature, expiry, party). When not, the peer has been told "Invalid token" and a
// 4001 close is queued; the session ends.
[[nodiscard]] bool peer_token_still_accepted(PeerState& peer);

// The handler of "subscribe-logs": the history (when online), the status, and the cursor.
void subscribe_peer_to_logs(PeerState& peer, const std::string& server_id);

// Saves an access-list command that reached the server to the server's stored settings
// and shows the confirmation in its console. Waits for the network.
void sync_access_list(const DeviceWsShared& server, const std::optional<std::string>& token,
                      const std::string& server_id, const std::string& command);

}  // namespace vantrel::supervisor::device_ws
