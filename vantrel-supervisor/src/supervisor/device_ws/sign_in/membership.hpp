// Which devices and game servers the signed-in user may use, as the web service answers
// with the user's own token; kept per peer for at most a minute.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "supervisor/device_ws/peer/state.hpp"

namespace vantrel::supervisor::device_ws {

enum class DeviceAccess { granted, refused, failed };

// A user's role on a server: 2 owner, 1 admin, 0 anything else.
using RoleRank = std::uint8_t;

struct ServerRole {
  enum class Kind { member, not_member, failed };
  Kind kind = Kind::failed;
  RoleRank rank = 0;
};

// The entries of the list at `path` (a JSON array, or an object's "results" array);
// nothing on any failure. Waits for the network.
[[nodiscard]] std::optional<std::vector<core::json::Value>> check_membership(const DeviceWsShared& server,
                                                                             std::string_view path,
                                                                             std::string_view token);

// A JSON string's text, any other id's compact JSON; nothing without an object "id".
[[nodiscard]] std::optional<std::string> entry_id_text(const core::json::Value& entry);

// "owner" 2, "admin" 1, anything else 0, from "current_user_role".
[[nodiscard]] RoleRank role_rank_of(const core::json::Value& entry);

// Whether this device is in the user's device list (asked on a blocking thread).
[[nodiscard]] boost::asio::awaitable<DeviceAccess> check_device_access(PeerState& peer);

// The user's rank on the server (asked on a blocking thread).
[[nodiscard]] boost::asio::awaitable<ServerRole> server_role(PeerState& peer, std::string server_id);

// At a console tick: the followed servers the user is no longer a member of, by the server
// list as it is asked again once per membership life, are unfollowed, each with "Not
// authorized for this server". A list that cannot be had changes nothing.
[[nodiscard]] boost::asio::awaitable<void> drop_followings_without_rights(PeerState& peer);

}  // namespace vantrel::supervisor::device_ws
