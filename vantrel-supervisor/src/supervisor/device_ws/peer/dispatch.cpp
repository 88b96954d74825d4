#include "supervisor/device_ws/peer/dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/device_ws/protocol.hpp"
#include "core/json/parse.hpp"
#include "core/json/repeated_key.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/ops.hpp"
#include "core/reporting/scrub.hpp"
#include "core/text/percent_encode.hpp"
#include "supervisor/device_ws/console/embedded_backend.hpp"
#include "supervisor/device_ws/console/fan_out.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/peer/senders.hpp"
#include "supervisor/device_ws/runtime/async_runtime.hpp"
#include "supervisor/device_ws/sign_in/membership.hpp"
#include "supervisor/device_ws/sign_in/service_requests.hpp"
#include "supervisor/device_ws/sign_in/signing_keys.hpp"
#include "supervisor/errors/app_logs.hpp"
#include "supervisor/errors/device_ws_hooks.hpp"
#include "supervisor/process_engine/console/delivery.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using core::json::Value;
using ConsoleOutcome = std::expected<std::string, std::string>;

std::unexpected<ParseRefusal> refuse_message(std::string message) {
  return std::unexpected(ParseRefusal{std::move(message), false});
}

// Responses after which the command may well have run.
bool command_may_have_run(bool success, const std::string& response) {
  return success || response == "The server did not answer." || response.find("sent no reply") != std::string::npos;
}

bool reject_token(PeerState& peer, const std::string& reason) {
  device_ws_log_info("rejected a token: {}", reason);
  queue_peer_json(peer, core::device_ws::device_error_json("Invalid token"));
  queue_peer_close(peer.outbox, "invalid token");
  return false;
}

boost::asio::awaitable<bool> handle_auth(PeerState& peer, std::string token) {
  std::move_only_function<ConsoleOutcome()> job = [server = peer.server, token]() {
    return verify_token(*server, token);
  };
  auto outcome = co_await device_ws_spawn_task<ConsoleOutcome>(std::move(job));
  if (!outcome) co_return reject_token(peer, "the token could not be checked: " + outcome.error().text);
  if (!*outcome) co_return reject_token(peer, outcome->error());
  auto session = peer.server->subject_sessions->open(**outcome);
  if (!session) {
    device_ws_log_info("refused a session of sub={}: too many open consoles", **outcome);
    queue_peer_json(peer, core::device_ws::device_error_json("Too many open consoles for this account."));
    queue_peer_close(peer.outbox, "too many consoles");
    co_return false;
  }
  peer.subject_session.emplace(std::move(*session));
  device_ws_log_info("authenticated sub={}", **outcome);
  peer.authenticated = true;
  peer.auth_wait.release();
  peer.token = std::move(token);
  queue_peer_json(peer, Value{{"type", "auth-ok"}});
  co_return true;
}

boost::asio::awaitable<bool> handle_rcon(PeerState& peer, RconMessage message) {
  std::shared_ptr<ConsoleBackend> backend = console_backend(*peer.server);
  std::move_only_function<ConsoleOutcome()> job = [backend, server_id = message.server_id,
                                                   command = message.command]() {
    return backend->send_console_command(server_id, command);
  };
  auto outcome = co_await device_ws_spawn_task<ConsoleOutcome>(std::move(job));
  std::string response;
  bool success = false;
  if (!outcome) {
    response = "The command could not be run.";
  } else if (*outcome) {
    response = std::move(**outcome);
    success = true;
  } else {
    response = std::move(outcome->error());
  }
  queue_peer_json(peer, core::device_ws::rcon_response_json(message.server_id, response, success));
  (void)errors::rcon_broadcast().send(errors::RconBroadcastItem{message.server_id, response, peer.id, success});

  if (command_may_have_run(success, response)) {
    std::move_only_function<bool()> sync = [server = peer.server, token = peer.token, server_id = message.server_id,
                                            command = message.command]() {
      sync_access_list(*server, token, server_id, command);
      return true;
    };
    (void)co_await device_ws_spawn_task<bool>(std::move(sync));
  }
  co_return true;
}

boost::asio::awaitable<bool> handle_app_logs(PeerState& peer) {
  std::move_only_function<errors::AppLogs()> job = [] { return errors::collect_app_logs(); };
  auto logs = co_await device_ws_spawn_task<errors::AppLogs>(std::move(job));
  if (!logs) logs = errors::AppLogs{"This device's logs could not be read.", ""};
  queue_peer_json(peer, core::device_ws::app_logs_json(logs->main_log, logs->renderer_log));
  co_return true;
}

// The access rule of the message: true to go on; otherwise the refusal has been queued.
boost::asio::awaitable<bool> peer_may(PeerState& peer, const PeerMessage& message) {
  if (std::holds_alternative<AuthMessage>(message)) co_return true;
  if (std::holds_alternative<GetAppLogsMessage>(message)) {
    switch (co_await check_device_access(peer)) {
      case DeviceAccess::granted: co_return true;
      case DeviceAccess::refused:
        queue_peer_json(peer, core::device_ws::peer_error_json("Not authorized for this device"));
        co_return false;
      case DeviceAccess::failed:
        queue_peer_json(peer, core::device_ws::peer_error_json("Authorization check failed"));
        co_return false;
    }
  }
  std::string server_id;
  RoleRank minimum = 0;
  if (const auto* rcon = std::get_if<RconMessage>(&message)) {
    server_id = rcon->server_id;
    minimum = 1;
  } else if (const auto* subscribe = std::get_if<SubscribeLogsMessage>(&message)) {
    server_id = subscribe->server_id;
  } else if (const auto* unsubscribe = std::get_if<UnsubscribeLogsMessage>(&message)) {
    server_id = unsubscribe->server_id;
  }
  const ServerRole role = co_await server_role(peer, server_id);
  if (role.kind == ServerRole::Kind::failed) {
    queue_peer_json(peer, core::device_ws::peer_error_json("Authorization check failed"));
    co_return false;
  }
  if (role.kind == ServerRole::Kind::not_member) {
    queue_peer_json(peer, core::device_ws::peer_error_json("Not authorized for this server"));
    co_return false;
  }
  if (role.rank < minimum) {
    queue_peer_json(peer, core::device_ws::peer_error_json(fmt::format("This action requires the {} role or higher",
                                                                       minimum == 2 ? "owner" : "admin")));
    co_return false;
  }
  co_return true;
}

}  // namespace

std::expected<std::string, ParseRefusal> required_text_field(const Value& object, std::string_view type,
                                                             std::string_view field) {
  if (object.is_object()) {
    const auto member = object.find(field);
    if (member != object.end() && member->is_string()) return member->get<std::string>();
  }
  return refuse_message(fmt::format("{} requires {}", type, field));
}

namespace {

std::expected<PeerMessage, ParseRefusal> parse_by_state(std::string_view text, bool authenticated) {
  auto node = core::json::parse_node(text);
  if (!node) return refuse_message("Invalid JSON");
  // Which of two tokens, servers or commands the peer meant cannot be known: refused
  // like text that is not JSON, before anything of it is looked at.
  if (const core::json::Node::Member* repeated = core::json::repeated_member(*node)) {
    return refuse_message(core::json::repeated_key_message("message", repeated->first));
  }
  const Value document = core::json::to_value(std::move(*node));
  std::string type;
  if (document.is_object()) {
    const auto member = document.find("type");
    if (member != document.end() && member->is_string()) type = member->get<std::string>();
  }
  if (!authenticated) {
    if (type != "auth") return std::unexpected(ParseRefusal{"Not authenticated", true});
    auto token = required_text_field(document, type, "token");
    if (!token) return std::unexpected(token.error());
    return AuthMessage{std::move(*token)};
  }
  if (type == "rcon") {
    auto command = required_text_field(document, type, "command");
    if (!command) return std::unexpected(command.error());
    auto checked = check_console_command(*command);
    if (!checked) {
      switch (checked.error()) {
        case CommandRejection::forbidden: return refuse_message("rcon command must be a single line");
        case CommandRejection::empty: return refuse_message("Type a command to send.");
        case CommandRejection::too_long: return refuse_message("That command is too long to send.");
      }
    }
    auto server_id = required_text_field(document, type, "serverId");
    if (!server_id) return std::unexpected(server_id.error());
    return RconMessage{std::move(*server_id), std::move(*checked)};
  }
  if (type == "subscribe-logs" || type == "unsubscribe-logs") {
    auto server_id = required_text_field(document, type, "serverId");
    if (!server_id) return std::unexpected(server_id.error());
    if (type == "subscribe-logs") return SubscribeLogsMessage{std::move(*server_id)};
    return UnsubscribeLogsMessage{std::move(*server_id)};
  }
  if (type == "get-app-logs") return GetAppLogsMessage{};
  return refuse_message("Unknown message type: " + type);
}

}  // namespace

std::expected<PeerMessage, ParseRefusal> parse_peer_message(std::string_view text, bool authenticated) {
  auto message = parse_by_state(text, authenticated);
  // A peer that has not signed in has one thing to send, a well-formed "auth"; anything
  // else ends its connection, so that one that only pretends to sign in gives its place
  // among those waiting back at once.
  if (!message && !authenticated) message.error().ends_connection = true;
  return message;
}

bool peer_token_still_accepted(PeerState& peer) {
  if (!peer.authenticated) return true;
  if (!peer.token) return reject_token(peer, "the peer holds no token");
  const auto checked = recheck_token(*peer.server, *peer.token);
  if (checked) return true;
  return reject_token(peer, checked.error());
}

void subscribe_peer_to_logs(PeerState& peer, const std::string& server_id) {
  const auto now = std::chrono::steady_clock::now();
  const std::shared_ptr<ConsoleBackend> backend = console_backend(*peer.server);
  const std::vector<std::string> live = backend->list_consoles();
  const bool online = std::find(live.begin(), live.end(), server_id) != live.end();
  // The history as the console kept it a moment ago at most, the same copy for every peer
  // that opens it meanwhile.
  std::shared_ptr<const ConsoleSnapshot> history = peer.server->console_snapshots->take(*backend, server_id, now);
  // A probe ahead of the history: a peer that answers it is measured from its first
  // console line on.
  if (!peer.closing && !peer.too_far_behind) queue_delivery_probe(peer, now);
  // The history goes out at once as far as the peer has room for it, oldest first (all of it
  // to a peer known to read fast); the rest is owed like any line printed later, and comes
  // as "log" lines as fast as the peer reads, those that would reach it too late told as
  // not shown. One message of a whole history would take a slow browser minutes to read.
  Value lines = Value::array();
  std::uint64_t cursor = history->next;
  peer.owed_histories.erase(server_id);
  if (online) {
    // What may go out at once with "log-history": what the peer may still be sent beside what
    // waits unread for it, the floor for a peer not measured yet. A peer that subscribes
    // again and again queues no more than that.
    std::uint64_t room = peer.delivery->console_room(peer.outbox.bytes_put(), now);
    for (std::size_t i = 0; i < history->lines.size(); ++i) {
      Value line =
          peer.server->config.relay_chat ? history->lines[i] : core::reporting::scrub_chat_line(history->lines[i]);
      // As written in the array, with its comma.
      const std::uint64_t cost = core::json::write_compact(line).size() + 1;
      if (cost > room) {
        // The rest is owed from the shared copy: the console may push it out before it is sent.
        cursor = history->first + i;
        peer.owed_histories[server_id] = history;
        break;
      }
      room -= cost;
      lines.push_back(std::move(line));
    }
  }
  queue_peer_json(peer, Value{{"lines", std::move(lines)}, {"serverId", server_id}, {"type", "log-history"}});
  queue_peer_json(peer, Value{{"online", online}, {"serverId", server_id}, {"type", "server-status"}});
  if (!peer.subscriptions.contains(server_id)) {
    // The history's lines are of unknown age: they are taken to be just old enough that only
    // what reaches the peer within the history's reach is shown. The lines printed from now
    // on are newer.
    ConsoleLineAges& ages = peer.console_ages[server_id] = ConsoleLineAges();
    ages.seen(history->next, now - (std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        console_line_freshness - console_freshness_margin) -
                                    console_history_reach));
  }
  if (peer.delivery->measured()) {
    peer.owed_unmeasured.erase(server_id);
  } else {
    peer.owed_unmeasured[server_id] = history->next;
  }
  peer.cursors[server_id] = cursor;
  peer.subscriptions.insert(server_id);
}

void sync_access_list(const DeviceWsShared& server, const std::optional<std::string>& token,
                      const std::string& server_id, const std::string& command) {
  const std::shared_ptr<ConsoleBackend> backend = console_backend(server);
  if (!backend->syncs_access_lists(server_id)) return;
  const auto change = core::minecraft::parse_access_list_command(command);
  if (!change || !token) return;

  const std::string settings_path = "/api/server/" + core::url_component(server_id) + "/";
  const auto settings = send_service_request(server, http::Method::get, service_url(server, settings_path), token);
  if (!settings) {
    device_ws_log_warn("could not read {}: {}", settings_path, settings.error());
    return;
  }
  if (!status_is_success(settings->status)) {
    device_ws_log_warn("reading {} returned {}", settings_path, settings->status);
    return;
  }
  const auto record = core::json::parse_value(settings->body);
  if (!record) {
    device_ws_log_warn("could not read {} to change its operators", server_id);
    return;
  }
  const auto update = core::minecraft::apply_access_list_change(*change, *record, server_id);
  if (!update) return;

  const core::reporting::Request& request = update->request;
  const http::Method method = request.method == core::reporting::RequestMethod::get     ? http::Method::get
                              : request.method == core::reporting::RequestMethod::patch ? http::Method::patch
                                                                                        : http::Method::post;
  std::optional<std::string> body;
  if (method != http::Method::get) body = core::json::write_compact(request.body.get());
  const auto sent = send_service_request(server, method, service_url(server, request.path), token, std::move(body));
  if (!sent) {
    device_ws_log_warn("{} did not go through: {}", request.path, sent.error());
    return;
  }
  if (!status_is_success(sent->status)) {
    device_ws_log_warn("{} returned {}", request.path, sent->status);
    return;
  }
  backend->push_console_line(server_id, update->message);
}

boost::asio::awaitable<bool> dispatch_peer_message(PeerState& peer, std::string_view text) {
  if (!peer_token_still_accepted(peer)) co_return false;
  auto message = parse_peer_message(text, peer.authenticated);
  if (!message) {
    queue_peer_json(peer, core::device_ws::device_error_json(message.error().message));
    if (message.error().ends_connection) {
      queue_peer_close(peer.outbox, "not authenticated");
      co_return false;
    }
    co_return true;
  }
  if (!co_await peer_may(peer, *message)) co_return true;

  if (auto* auth = std::get_if<AuthMessage>(&*message)) co_return co_await handle_auth(peer, std::move(auth->token));
  if (auto* rcon = std::get_if<RconMessage>(&*message)) co_return co_await handle_rcon(peer, std::move(*rcon));
  if (auto* subscribe = std::get_if<SubscribeLogsMessage>(&*message)) {
    subscribe_peer_to_logs(peer, subscribe->server_id);
    co_return true;
  }
  if (auto* unsubscribe = std::get_if<UnsubscribeLogsMessage>(&*message)) {
    peer.subscriptions.erase(unsubscribe->server_id);
    peer.cursors.erase(unsubscribe->server_id);
    peer.owed_histories.erase(unsubscribe->server_id);
    co_return true;
  }
  co_return co_await handle_app_logs(peer);
}

}  // namespace vantrel::supervisor::device_ws
