#include "game/host/device_link/server_tunnel_drive.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/percent_encode.hpp"
#include "core/unicode.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/device_link/hosting_check_timing.hpp"
#include "game/host/private_config_file.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/worker_events.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/log.hpp"
#include "supervisor/minecraft_fetch/api_request.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

// The file's text; empty when it cannot be read or is not UTF-8.
std::string tunnel_config_text(const std::string &path) {
  auto text = supervisor::read_whole_file(path);
  if (!text || !core::unicode::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

void restart_hosted_tunnel(HostState &state, const std::string &server_id, const HostedHere &here) {
  const auto &record = state.servers.at(server_id);
  if (!record.tunnel_request) return;
  const auto [program, config_path] = *record.tunnel_request;
  if (here.link_keys) {
    const std::string current = tunnel_config_text(config_path);
    const auto rekeyed = core::tunnel::rekey_tunnel_config(current, *here.link_keys);
    if (!rekeyed) {
      supervisor::log(
          "{}'s tunnel config is not one the host can rekey; "
          "restarting it as it is.",
          server_id);
    } else if (*rekeyed != current) {
      if (auto written = write_private_config_file(config_path, *rekeyed); !written) {
        supervisor::log("Could not rewrite {}'s tunnel config: {}", server_id,
                        std::system_category().message(written.error()));
      } else {
        supervisor::log("{}'s link has new keys; rewrote its tunnel config.", server_id);
      }
    }
  }
  supervisor::log("This device still hosts {}; restarting its tunnel.", server_id);
  broadcast_event(state, Value{{"event", "tunnel-restarting"}, {"serverId", server_id}, {"why", "handshake"}});
  const WorkerWrite written = send_worker_command(
      state, server_id,
      Value{{"cmd", "start-tunnel"}, {"serverId", server_id}, {"binPath", program}, {"confPath", config_path}});
  if (written == WorkerWrite::busy) {
    // The worker has no room for it now: the question is asked again later.
    state.servers.at(server_id).tunnel_check_at = HostClock::now() + hosting_check_timing().after_no_answer;
  }
}

}  // namespace

void device_link_state_job(HostSender sender, std::string server_id, std::optional<std::string> device_id,
                           std::optional<host_reports::ApiCredentials> credentials) {
  ServerHosting hosting = HostingUnknown{};
  if (device_id && credentials) {
    core::reporting::Request request;
    request.method = core::reporting::RequestMethod::get;
    // The id is one path segment, whatever it holds.
    request.path = "/api/server/" + core::url_component(server_id) + "/";
    request.auth = core::reporting::RequestAuth::device;
    const supervisor::ApiAccess access{credentials->base_address, credentials->device_token, credentials->user_token};
    auto reply = supervisor::api_request_blocking(request, access);
    if (!reply) {
      const std::string text = reply.error().message.empty() && reply.error().status
                                   ? "HTTP " + std::to_string(*reply.error().status)
                                   : reply.error().message;
      supervisor::log("Could not ask the API who hosts {}: {}", server_id, text);
    } else {
      hosting = read_server_hosting(*reply, *device_id);
    }
  }
  (void)sender.send(HostingAnswer{std::move(server_id), std::move(hosting)});
}

void drive_server_tunnel(HostState &state, const std::string &server_id, ServerHosting hosting,
                         HostClock::time_point now) {
  const auto found = state.servers.find(server_id);
  if (found == state.servers.end()) return;
  ServerRecord &record = found->second;
  if (record.closing || (record.run_state != "running" && record.run_state != "starting") || record.tunnel_up) return;

  if (std::holds_alternative<HostingUnknown>(hosting)) {
    record.tunnel_check_at = now + hosting_check_timing().after_no_answer;
    return;
  }
  if (std::holds_alternative<HostedElsewhere>(hosting)) {
    supervisor::log(
        "{} is hosted on another device now; stopping it here "
        "without touching its link.",
        server_id);
    record.stand_down = true;
    broadcast_event(state, Value{{"event", "hosted-elsewhere"}, {"serverId", server_id}});
    send_worker_command(state, server_id, Value{{"cmd", "stop"}, {"serverId", server_id}});
    return;
  }
  const auto &here = std::get<HostedHere>(hosting);
  if (here.target_state == "running") return restart_hosted_tunnel(state, server_id, here);
  if (!application_connected(state) && here.target_state == "stopped") {
    supervisor::log("{} was stopped from the dashboard; stopping it here.", server_id);
    send_worker_command(state, server_id, Value{{"cmd", "stop"}, {"serverId", server_id}});
    return;
  }
  supervisor::log("{} is no longer meant to run; its tunnel stays down.", server_id);
}

void start_due_hosting_questions(HostState &state, HostClock::time_point now) {
  std::vector<std::string> due;
  for (auto &[server_id, record] : state.servers) {
    if (record.closing || !record.tunnel_check_at || *record.tunnel_check_at > now) continue;
    record.tunnel_check_at.reset();
    due.push_back(server_id);
  }
  for (std::string &server_id : due) {
    auto device_id = host_reports::current_device_id(state.reports);
    auto credentials = host_reports::current_credentials(state.reports);
    // It ends after its one question; its answer comes back through the loop's
    // channel.
    const bool started = host_reports::start_job_thread(
        fmt::format("the question who hosts {}", server_id),
        [sender = state.sender, server_id, device_id = std::move(device_id),
         credentials = std::move(credentials)]() mutable {
          device_link_state_job(std::move(sender), std::move(server_id), std::move(device_id), std::move(credentials));
        });
    // As a question that got no answer: asked again later.
    if (!started) {
      if (auto record = state.servers.find(server_id); record != state.servers.end()) {
        record->second.tunnel_check_at = now + hosting_check_timing().after_no_answer;
      }
    }
  }
}

}  // namespace vantrel::game::host
