#include "game/host/requests.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/engine/extensions/seal_key.hpp"
#include "core/json/repeated_key.hpp"
#include "core/version.hpp"
#include "game/host/device_link/device_link.hpp"
#include "game/host/exit.hpp"
#include "game/host/reports/crash_drain.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/host/state.hpp"
#include "game/host/workers/server_routing.hpp"
#include "game/protocol/command.hpp"
#include "game/protocol/features.hpp"
#include "game/protocol/request_id.hpp"
#include "game/runner/command_dispatch.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/log.hpp"
#include "supervisor/log/limited.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

constexpr std::array<std::string_view, 10> kHostFeatures = {
    "host",
    "host-reports-state",
    "host-backup",
    "host-restore",
    "host-restore-first",
    "host-backup-now",
    "host-backup-cancel",
    "host-hand-off",
    "host-device-link",
    "host-lan-announce",
};

// Per-server commands; the first group answers a missing server id with an error, the
// second is then not recognised.
constexpr std::array<std::string_view, 6> kServerCommandsWithError = {"fetch",   "start",         "stop",
                                                                      "console", "prompt-answer", "start-tunnel"};
constexpr std::array<std::string_view, 4> kServerCommandsQuiet = {"start-minecraft", "restore", "backup-now",
                                                                  "backup-cancel"};

bool request_is_one_of(std::string_view command, const auto& names) {
  return std::find(names.begin(), names.end(), command) != names.end();
}

std::optional<std::string> request_text(const Value& request, const char* key) {
  const auto member = request.find(key);
  if (member == request.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::string> request_non_empty_text(const Value& request, const char* key) {
  auto text = request_text(request, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

void not_recognised() { supervisor::log_limited("Ignoring a command this host does not recognize."); }

void handle_hello(HostState& state, ClientId client, const Value& request) {
  const auto protocol = request.find("protocol");
  const bool integer = protocol != request.end() && protocol->is_number_unsigned();
  if (!integer || protocol->get<std::uint64_t>() != 1) {
    supervisor::log_limited("A client speaks runner protocol {}; this host speaks {}.",
                            integer ? protocol->get<std::uint64_t>() : 0, 1);
    if (auto record = remove_client(state.clients, client)) {
      (void)::shutdown(record->socket.get(), SHUT_RDWR);
      drop_client(state, std::move(*record));
    }
    return;
  }
  if (auto seal_key = request_text(request, "sealKey")) {
    state.seal_key = *seal_key;
    if (auto installed = core::extensions::install_seal_key_hex(*seal_key); !installed) {
      supervisor::log_limited("{}", installed.error());
    }
  }
  if (const auto observer = request.find("observer");
      observer != request.end() && observer->is_boolean() && observer->get<bool>()) {
    if (auto found = state.clients.find(client); found != state.clients.end()) found->second.observer = true;
  }
  Value ready = Value::object();
  ready["event"] = "ready";
  ready["protocol"] = 1;
  ready["version"] = core::kVersion;
  ready["build"] = state.build;
  ready["features"] = host_feature_names();
  ready["host"] = Value{{"pid", state.pid}};
  send_event_to_client(state, client, ready);
}

void handle_status(HostState& state, ClientId client) {
  std::vector<std::string> backups;
  {
    std::lock_guard guard(state.reports.running_backups->lock);
    for (const auto& [server, cancel] : state.reports.running_backups->value) backups.push_back(server);
  }
  std::sort(backups.begin(), backups.end());
  Value status = Value::object();
  status["event"] = "status";
  status["servers"] = server_state_entries(state);
  status["backups"] = backups;
  send_event_to_client(state, client, status);
}

void handle_shutdown(HostState& state, const Value& request) {
  if (const auto hand_off = request.find("handOff");
      hand_off != request.end() && hand_off->is_boolean() && hand_off->get<bool>()) {
    state.hand_off = true;
    state.hand_off_servers.clear();
    if (const auto servers = request.find("servers"); servers != request.end() && servers->is_array()) {
      for (const auto& server : *servers) {
        if (server.is_string()) state.hand_off_servers.insert(server.get<std::string>());
      }
    }
  }
  stop_all_and_exit(state);
}

void handle_credentials(HostState& state, const Value& request) {
  {
    std::lock_guard guard(state.reports.device_id->lock);
    state.reports.device_id->value = request_non_empty_text(request, "deviceId");
  }
  {
    std::lock_guard guard(state.reports.credentials->lock);
    state.reports.credentials->value = host_reports::ApiCredentials{
        request_non_empty_text(request, "apiUrl").value_or(""), request_non_empty_text(request, "deviceToken"),
        request_non_empty_text(request, "userToken")};
  }
  auto device_id = host_reports::current_device_id(state.reports);
  auto credentials = host_reports::current_credentials(state.reports);
  if (!device_id || !credentials) return;
  // It ends after one pass over what earlier hosts kept; the host's exit waits for the
  // report it is sending as for any other. Without a thread they stay for the next host.
  if (!state.earlier_backup_reports.empty()) {
    (void)host_reports::start_job_thread(
        "the sending of backup reports kept by an earlier host",
        [reports = state.reports, earlier = std::exchange(state.earlier_backup_reports, {}),
         device = *device_id]() mutable {
          host_reports::send_earlier_backup_reports(std::move(reports), std::move(earlier), std::move(device));
        });
  }
  if (state.crash_drain_started) return;
  // It ends after its one pass over the crash folder; nothing waits for it. Without a
  // thread the reports stay on disk for the next credentials.
  state.crash_drain_started = host_reports::start_job_thread(
      "the sending of stored crash reports",
      [job = host_reports::CrashDrainJob{std::move(*device_id), std::move(*credentials)}]() mutable {
        host_reports::send_crash_reports(std::move(job));
      });
}

void handle_device_unlink(HostState& state) {
  unlink_device(state);
  broadcast_event(state, Value{{"event", "device-unlinked"}});
}

void handle_extension_request(HostState& state, ClientId client, std::string_view command, const Value& request) {
  const auto req_id = protocol::request_req_id(request);
  if (command == "extension-forget") {
    const bool busy = std::any_of(state.servers.begin(), state.servers.end(),
                                  [](const auto& entry) { return !entry.second.closing && !entry.second.minecraft; });
    if (busy) {
      Value error{{"event", "error"},
                  {"code", "busy"},
                  {"message", "Stop the server before signing out of its game's account."}};
      if (req_id) error["reqId"] = *req_id;
      send_event_to_client(state, client, error);
      return;
    }
  }
  auto parsed = protocol::read_command_object(request);
  if (!parsed) {
    send_event_to_client(state, client, missing_fields_error(command, req_id));
    return;
  }
  if (!state.runner) return;
  {
    std::lock_guard guard(state.reply_slot->mutex);
    state.reply_slot->client = client;
  }
  (void)runner::runner_handle_command(*state.runner, std::move(*parsed));
  std::lock_guard guard(state.reply_slot->mutex);
  state.reply_slot->client.reset();
}

}  // namespace

std::vector<std::string> host_feature_names() {
  std::vector<std::string> names = protocol::feature_names();
  for (std::string_view name : kHostFeatures) names.emplace_back(name);
  return names;
}

Value server_state_entries(const HostState& state) {
  Value entries = Value::array();
  for (const auto& [server_id, record] : state.servers) {
    if (record.closing) continue;
    entries.push_back(Value{{"serverId", server_id}, {"state", record.run_state}});
  }
  return entries;
}

Value missing_fields_error(std::string_view command, const std::optional<Value>& req_id) {
  Value error{{"event", "error"},
              {"code", "descriptor_invalid"},
              {"message", fmt::format("The {} request has missing or invalid fields.", command)}};
  if (req_id) error["reqId"] = *req_id;
  return error;
}

void refuse_repeated_key(HostState& state, ClientId client, const Value& request, std::string_view key) {
  Value error{{"event", "error"},
              {"code", "descriptor_invalid"},
              {"message", core::json::repeated_key_message("request", key)}};
  if (auto req_id = protocol::request_req_id(request)) error["reqId"] = std::move(*req_id);
  send_event_to_client(state, client, error);
}

void handle_client_request(HostState& state, ClientId client, Value request) {
  const std::string command = request_text(request, "cmd").value_or("");
  const std::optional<std::string> server_id = request_text(request, "serverId");

  if (command == "hello") return handle_hello(state, client, request);
  if (command == "status") return handle_status(state, client);
  if (command == "shutdown") return handle_shutdown(state, request);
  if (command == "handover") {
    state.hand_over = true;
    supervisor::log("Handing over: the host exits when its last server stops.");
    return;
  }
  if (command == "credentials") return handle_credentials(state, request);
  if (command == "device-unlink") return handle_device_unlink(state);
  if (command == "device-link") return handle_device_link_request(state, client, request);
  if (command == "extension-status" || command == "extension-forget") {
    return handle_extension_request(state, client, command, request);
  }
  if (request_is_one_of(command, kServerCommandsWithError)) {
    if (!server_id) return send_event_to_client(state, client, missing_fields_error(command, std::nullopt));
    return route_server_request(state, client, command, *server_id, std::move(request));
  }
  if (request_is_one_of(command, kServerCommandsQuiet) && server_id) {
    return route_server_request(state, client, command, *server_id, std::move(request));
  }
  not_recognised();
}

}  // namespace vantrel::game::host
