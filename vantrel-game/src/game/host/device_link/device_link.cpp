#include "game/host/device_link/device_link.hpp"

#include <nlohmann/json.hpp>

#include "game/host/device_link/device_tunnel.hpp"
#include "game/host/reports/job_thread.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/job/process.hpp"
#include "supervisor/log.hpp"
#include "supervisor/threads/process_setting.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

constexpr std::chrono::seconds kDeviceTunnelLookSpacing{5};
constexpr std::chrono::seconds kDeviceTunnelRanLongEnough{60};

supervisor::ProcessSetting<LinkJobStarter> &link_job_starter_setting() {
  static supervisor::ProcessSetting<LinkJobStarter> setting;
  return setting;
}

// False when no thread could be made for it.
bool start_link_job(DeviceLinkJob job) {
  if (const LinkJobStarter starter = link_job_starter_setting().get()) {
    starter(std::move(job));
    return true;
  }
  // The job ends by posting its one result to the loop.
  return host_reports::start_job_thread("the device link",
                                        [job = std::move(job)]() mutable { device_link_job(std::move(job)); });
}

// The device WebSocket server's console source: the host's own consoles.
std::shared_ptr<supervisor::device_ws::ConsoleBackend> link_console_backend(const HostState &state) {
  return state.host_consoles;
}

void reply_to_link_client(HostState &state, ClientId client, const Value &event) {
  if (client != 0) send_event_to_client(state, client, event);
}

std::optional<std::string> non_empty(const std::optional<std::string> &text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

HostClock::time_point link_deadline(HostClock::time_point now, std::chrono::milliseconds delay) {
  // Never past what the clock can hold.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(HostClock::time_point::max() - now);
  return now + std::min(delay, room);
}

std::string tunnel_exit_reason(const std::expected<std::optional<supervisor::ProcessExit>, std::string> &waited) {
  if (!waited) return waited.error();
  const supervisor::ProcessExit &exit = **waited;
  if (exit.exit_code) return "exit code " + std::to_string(*exit.exit_code);
  return "ended by a signal";
}

}  // namespace

void use_link_job_starter(LinkJobStarter starter) { link_job_starter_setting().set(std::move(starter)); }

std::chrono::seconds device_tunnel_restart_delay(std::uint32_t restarts) {
  static constexpr std::int64_t delays[] = {0, 5, 30, 60, 300};
  const std::uint32_t index = restarts == 0 ? 0 : std::min<std::uint32_t>(restarts - 1, 4);
  return std::chrono::seconds(delays[index]);
}

void start_device_socket(HostState &state, const std::string &api_url, const std::string &device_id,
                         const DeviceSocketConfig &config) {
  if (supervisor::device_ws::device_ws_slot_filled()) return;
  supervisor::device_ws::DeviceSocketConfig settings;
  settings.api_url = api_url;
  settings.jwks_url = config.jwks_url;
  settings.device_id = device_id;
  settings.console_backend = link_console_backend(state);
  settings.port = state.device_socket_started ? state.device_socket_port : 0;
  settings.acme_staging = config.acme_staging;
  settings.gateway_tls = true;
  settings.relay_chat = true;
  auto ports = supervisor::device_ws::start_device_ws(std::move(settings));
  if (!ports) {
    supervisor::log("The device's socket could not start: {}", ports.error());
    return;
  }
  state.device_socket_started = true;
  state.device_socket_port = ports->local_port;
  broadcast_event(state, Value{{"event", "device-socket"}, {"port", ports->local_port}});
}

void handle_device_link_request(HostState &state, ClientId client, const Value &request) {
  if (state.link) {
    return reply_to_link_client(
        state, client,
        device_link_event(state.link->port, state.link->fqdn, state.link->gateway_tls, state.link->ws_url));
  }
  if (state.linking) {
    if (state.signed_out_while_linking) state.queued_link_request = std::pair{request, client};
    return;
  }
  state.link_retry.reset();
  if (client != 0) state.link_retry_count = 0;
  const auto config = read_device_socket_config(request);
  if (!config) {
    return reply_to_link_client(state, client,
                                report_device_link_failed("The device-link request has missing fields.", std::nullopt));
  }
  const auto credentials = host_reports::current_credentials(state.reports);
  const auto device_id = host_reports::current_device_id(state.reports);
  const Value sign_in = report_device_link_failed("Sign in before the device is linked.", std::nullopt);
  if (!credentials || !device_id) return reply_to_link_client(state, client, sign_in);
  std::optional<std::string> user_token;
  if (const auto given = request.find("userToken");
      given != request.end() && given->is_string() && !given->get_ref<const std::string &>().empty()) {
    user_token = given->get<std::string>();
  } else {
    user_token = non_empty(credentials->user_token);
  }
  if (!user_token) return reply_to_link_client(state, client, sign_in);

  const bool was_running = supervisor::device_ws::device_ws_slot_filled();
  start_device_socket(state, credentials->base_address, *device_id, *config);
  if (was_running && state.device_socket_started) {
    reply_to_link_client(state, client, Value{{"event", "device-socket"}, {"port", state.device_socket_port}});
  }
  const std::uint16_t preferred_port = state.device_socket_started ? state.device_socket_port : 0;

  state.linking = true;
  Value kept = request;
  kept.erase("userToken");
  state.last_link_request = std::move(kept);
  const bool started = start_link_job(DeviceLinkJob{state.sender,
                                                    {credentials->base_address, credentials->device_token, user_token},
                                                    *device_id,
                                                    *config,
                                                    link_console_backend(state),
                                                    preferred_port});
  // As an attempt that failed at once: told to the clients, tried again later.
  if (!started) finish_device_link(state, std::unexpected(std::string(host_reports::kWorkNotStarted)));
}

void finish_device_link(HostState &state, LinkOutcome outcome) {
  const bool signed_out = std::exchange(state.signed_out_while_linking, false);
  state.linking = false;
  if (signed_out) {
    if (outcome) {
      drop_device_link(std::move(*outcome));
      supervisor::log("The device's link came up after a sign-out; taken down.");
    }
    if (auto queued = std::exchange(state.queued_link_request, std::nullopt)) {
      return handle_device_link_request(state, queued->second, queued->first);
    }
    return broadcast_event(
        state, report_device_link_failed("The device was signed out while it was being linked.", std::nullopt));
  }

  std::string message;
  if (outcome) {
    if (auto started = start_device_tunnel(*outcome); started) {
      supervisor::log("The device is linked (port {}, {} TLS).", outcome->port,
                      outcome->gateway_tls ? "gateway" : "device");
      broadcast_event(state, device_link_event(outcome->port, outcome->fqdn, outcome->gateway_tls, outcome->ws_url));
      state.link.reset();
      state.link = std::move(*outcome);
      state.link_retry_count = 0;
      return;
    } else {
      message = started.error();
      supervisor::device_ws::stop_device_ws();
      DeviceLink dropped = std::move(*outcome);
    }
  } else {
    message = outcome.error();
  }

  const std::chrono::milliseconds delay = host_link_retry_ms(state.link_retry_count);
  ++state.link_retry_count;
  supervisor::log("The device could not be linked: {} Trying again in {} s.", message,
                  std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  if (state.last_link_request) {
    const auto config = read_device_socket_config(*state.last_link_request);
    const auto credentials = host_reports::current_credentials(state.reports);
    const auto device_id = host_reports::current_device_id(state.reports);
    if (config && credentials && device_id) start_device_socket(state, credentials->base_address, *device_id, *config);
    state.link_retry = std::pair{link_deadline(HostClock::now(), delay), *state.last_link_request};
  }
  broadcast_event(state, report_device_link_failed(message, delay));
}

void unlink_device(HostState &state) {
  if (state.linking) {
    state.signed_out_while_linking = true;
    state.queued_link_request.reset();
  }
  state.link_retry.reset();
  state.link_retry_count = 0;
  if (auto link = std::exchange(state.link, std::nullopt)) {
    drop_device_link(std::move(*link));
    supervisor::log("The device is unlinked.");
  }
  supervisor::device_ws::stop_device_ws();
  state.device_socket_started = false;
}

std::optional<HostClock::time_point> device_tunnel_look_due(const HostState &state, HostClock::time_point now) {
  if (!state.link) return std::nullopt;
  if (!state.device_tunnel_polled_at) return now;
  return *state.device_tunnel_polled_at + kDeviceTunnelLookSpacing;
}

void device_link_tick(HostState &state, HostClock::time_point now) {
  if (state.link_retry && state.link_retry->first <= now && !state.linking) {
    Value request = std::move(state.link_retry->second);
    state.link_retry.reset();
    const auto credentials = host_reports::current_credentials(state.reports);
    const bool signed_in =
        host_reports::current_device_id(state.reports) && credentials && non_empty(credentials->user_token);
    if (signed_in) {
      supervisor::log("Linking the device again.");
      handle_device_link_request(state, 0, request);
    } else {
      const std::chrono::milliseconds delay = host_link_retry_ms(state.link_retry_count);
      ++state.link_retry_count;
      state.link_retry = std::pair{link_deadline(now, delay), std::move(request)};
    }
  }

  if (!state.link) return;
  if (state.device_tunnel_polled_at && now - *state.device_tunnel_polled_at < kDeviceTunnelLookSpacing) return;
  state.device_tunnel_polled_at = now;
  DeviceLink &link = *state.link;
  if (link.tunnel) {
    auto waited = supervisor::try_wait_process(*link.tunnel);
    if (waited && !*waited) return;
    std::deque<std::string> lines;
    {
      std::lock_guard guard(link.tunnel_output->lock);
      lines.swap(link.tunnel_output->lines);
    }
    supervisor::log("The device's tunnel exited ({}). Its last lines:", tunnel_exit_reason(waited));
    for (const std::string &line : lines) supervisor::log("   {}", line);
    link.tunnel.reset();  // its job goes with it, killing what is left of the tree
    if (link.tunnel_started_at && now - *link.tunnel_started_at >= kDeviceTunnelRanLongEnough) {
      link.tunnel_restarts = 1;
    } else if (link.tunnel_restarts < UINT32_MAX) {
      ++link.tunnel_restarts;
    }
    const std::chrono::seconds delay = device_tunnel_restart_delay(link.tunnel_restarts);
    if (link.tunnel_restarts >= 2) supervisor::log("Starting it again in {} s.", delay.count());
    link.tunnel_restart_at = now + delay;
  }
  if (link.tunnel_restart_at && *link.tunnel_restart_at > now) return;
  link.tunnel_restart_at.reset();
  if (auto started = start_device_tunnel(link); started) {
    link.tunnel_started_at = now;  // the tick's own reading, like every other time it keeps
    supervisor::log("Started the device's tunnel again.");
  } else {
    supervisor::log("{}", started.error());
    if (link.tunnel_restarts < UINT32_MAX) ++link.tunnel_restarts;
    link.tunnel_restart_at = now + device_tunnel_restart_delay(link.tunnel_restarts);
  }
}

}  // namespace vantrel::game::host
