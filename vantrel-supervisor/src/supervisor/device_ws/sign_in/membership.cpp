#include "supervisor/device_ws/sign_in/membership.hpp"

#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/device_ws/protocol.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/peer/senders.hpp"
#include "supervisor/device_ws/runtime/async_runtime.hpp"
#include "supervisor/device_ws/sign_in/service_requests.hpp"
#include "supervisor/device_ws/timings.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using core::json::Value;
using Clock = std::chrono::steady_clock;
using MembershipEntries = std::optional<std::vector<Value>>;

boost::asio::awaitable<MembershipEntries> membership_on_blocking_thread(const std::shared_ptr<DeviceWsShared>& server,
                                                                        std::string path, std::string token) {
  std::move_only_function<MembershipEntries()> job = [server, path = std::move(path), token = std::move(token)] {
    return check_membership(*server, path, token);
  };
  auto outcome = co_await device_ws_spawn_task<MembershipEntries>(std::move(job));
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

bool membership_fresh(const std::optional<Clock::time_point>& asked_at) {
  return asked_at && Clock::now() - *asked_at < device_ws_timings().membership_life;
}

}  // namespace

std::optional<std::vector<Value>> check_membership(const DeviceWsShared& server, std::string_view path,
                                                   std::string_view token) {
  auto answer = send_service_request(server, http::Method::get, service_url(server, path), std::string(token));
  if (!answer) {
    device_ws_log_warn("membership check failed: {}", answer.error());
    return std::nullopt;
  }
  if (!status_is_success(answer->status)) {
    device_ws_log_warn("membership check returned {}", answer->status);
    return std::nullopt;
  }
  auto document = core::json::parse_value(answer->body);
  if (!document) return std::nullopt;
  if (document->is_array()) return std::vector<Value>(document->begin(), document->end());
  if (document->is_object()) {
    const auto results = document->find("results");
    if (results != document->end() && results->is_array()) return std::vector<Value>(results->begin(), results->end());
  }
  return std::nullopt;
}

std::optional<std::string> entry_id_text(const Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto id = entry.find("id");
  if (id == entry.end()) return std::nullopt;
  if (id->is_string()) return id->get<std::string>();
  return core::json::write_compact(*id);
}

RoleRank role_rank_of(const Value& entry) {
  if (!entry.is_object()) return 0;
  const auto role = entry.find("current_user_role");
  if (role == entry.end() || !role->is_string()) return 0;
  if (role->get_ref<const std::string&>() == "owner") return 2;
  if (role->get_ref<const std::string&>() == "admin") return 1;
  return 0;
}

boost::asio::awaitable<DeviceAccess> check_device_access(PeerState& peer) {
  if (peer.device_access && membership_fresh(peer.device_access_at)) {
    co_return *peer.device_access ? DeviceAccess::granted : DeviceAccess::refused;
  }
  peer.device_access.reset();
  if (!peer.token || peer.token->empty()) co_return DeviceAccess::failed;
  const auto entries = co_await membership_on_blocking_thread(peer.server, "/api/device/", *peer.token);
  if (!entries) co_return DeviceAccess::failed;
  bool found = false;
  for (const Value& entry : *entries) {
    if (entry_id_text(entry) == peer.server->config.device_id) found = true;
  }
  peer.device_access = found;
  peer.device_access_at = Clock::now();
  co_return found ? DeviceAccess::granted : DeviceAccess::refused;
}

boost::asio::awaitable<ServerRole> server_role(PeerState& peer, std::string server_id) {
  const auto answer_from = [&](const std::map<std::string, RoleRank>& roles) {
    const auto found = roles.find(server_id);
    if (found == roles.end()) return ServerRole{ServerRole::Kind::not_member, 0};
    return ServerRole{ServerRole::Kind::member, found->second};
  };
  if (peer.server_roles && membership_fresh(peer.server_roles_at)) co_return answer_from(*peer.server_roles);
  peer.server_roles.reset();
  if (!peer.token || peer.token->empty()) co_return ServerRole{};
  const auto entries = co_await membership_on_blocking_thread(peer.server, "/api/server/", *peer.token);
  if (!entries) co_return ServerRole{};
  std::map<std::string, RoleRank> roles;
  for (const Value& entry : *entries) {
    if (auto id = entry_id_text(entry)) roles.insert_or_assign(std::move(*id), role_rank_of(entry));
  }
  peer.server_roles = std::move(roles);
  peer.server_roles_at = Clock::now();
  co_return answer_from(*peer.server_roles);
}

boost::asio::awaitable<void> drop_followings_without_rights(PeerState& peer) {
  if (peer.subscriptions.empty() || !peer.authenticated) co_return;
  if (!peer.server_roles || !membership_fresh(peer.server_roles_at)) {
    // The list is asked again here at most once per membership life, also while the
    // service fails to answer.
    if (membership_fresh(peer.following_checked_at)) co_return;
    peer.following_checked_at = Clock::now();
  }
  const std::vector<std::string> followed(peer.subscriptions.begin(), peer.subscriptions.end());
  for (const std::string& server_id : followed) {
    const ServerRole role = co_await server_role(peer, server_id);
    if (role.kind == ServerRole::Kind::failed) break;
    if (role.kind == ServerRole::Kind::member) continue;
    peer.subscriptions.erase(server_id);
    peer.cursors.erase(server_id);
    queue_peer_json(peer, core::device_ws::peer_error_json("Not authorized for this server"));
  }
}

}  // namespace vantrel::supervisor::device_ws
