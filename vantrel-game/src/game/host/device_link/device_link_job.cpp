#include "game/host/device_link/device_link_job.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/net/tunnel.hpp"
#include "core/text/percent_encode.hpp"
#include "core/unicode.hpp"
#include "game/host/device_link/app_log_reader.hpp"
#include "game/host/private_config_file.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/errors/app_logs.hpp"
#include "supervisor/minecraft_fetch/api_request.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

constexpr int kLinkPolls = 20;

std::string link_api_error_text(const supervisor::ApiError &error) {
  if (!error.message.empty()) return error.message;
  if (error.status) return "HTTP " + std::to_string(*error.status);
  if (error.missing_token) return "no token";
  return "the request failed";
}

// A port the system hands out on 127.0.0.1 and takes back at once, for the
// certificate order's challenge listener.
std::optional<std::uint16_t> reserve_challenge_port() {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
    return listener.local_endpoint().port();
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

bool device_tls_forced() {
  const char *value = std::getenv("VANTREL_DEVICE_WS_TLS");
  return value != nullptr && core::unicode::is_valid_utf8(value) && std::string_view(value) == "device";
}

// The application's logs go with the device's error reports: the files this link
// names replace the ones known before, and the reader that serves them is
// registered.
void register_link_app_logs(const DeviceSocketConfig &config) {
  host_device_link::set_app_log_sources(host_device_link::AppLogSources{config.log_paths, config.renderer_log_path});
  supervisor::errors::set_app_log_reader(host_device_link::read_app_logs);
}

}  // namespace

LinkOutcome run_device_link_attempt(const DeviceLinkJob &job) {
  const supervisor::ApiAccess access{job.service.base_address, job.service.device_token, job.service.user_token};
  const std::chrono::milliseconds interval = host_link_poll_interval();
  // Both go into the path as single segments or values, whatever they hold.
  const std::string link_up_path = "/api/device/" + core::url_component(job.device_id) + "/link_up/";

  core::reporting::Request link_up;
  link_up.method = core::reporting::RequestMethod::post;
  link_up.path = link_up_path;
  link_up.auth = core::reporting::RequestAuth::user;
  link_up.body = gateway_link_json();
  auto answer = supervisor::api_request_blocking(link_up, access);
  if (!answer) return std::unexpected("link_up was refused: " + link_api_error_text(answer.error()));
  const auto task = answer->is_object() ? answer->find("task") : answer->end();
  if (!answer->is_object() || task == answer->end() || !task->is_string() || task->get<std::string>().empty()) {
    return std::unexpected(std::string("link_up gave no task"));
  }

  std::optional<NativeConfig> native;
  core::reporting::Request poll;
  poll.method = core::reporting::RequestMethod::get;
  poll.path = link_up_path + "?result=" + core::url_component(task->get<std::string>());
  poll.auth = core::reporting::RequestAuth::user;
  for (int attempt = 0; attempt < kLinkPolls && !native; ++attempt) {
    if (interval.count() > 0) std::this_thread::sleep_for(interval);
    if (auto polled = supervisor::api_request_blocking(poll, access)) native = read_native_config(*polled);
  }
  if (!native) return std::unexpected(std::string("The device's link was not provisioned in time."));

  register_link_app_logs(job.config);

  const bool device_tls = native->device_tls || device_tls_forced();
  const std::optional<std::uint16_t> challenge_port = device_tls ? reserve_challenge_port() : std::nullopt;
  supervisor::device_ws::stop_device_ws();
  supervisor::device_ws::DeviceSocketConfig settings;
  settings.api_url = job.service.base_address;
  settings.jwks_url = job.config.jwks_url;
  settings.device_id = job.device_id;
  settings.hostname = native->fqdn;
  settings.storage_dir = job.config.storage_dir;
  settings.console_backend = job.consoles;
  settings.challenge_port = challenge_port;
  settings.port = job.preferred_port;
  settings.proxy_header = !native->version_2;
  settings.acme_staging = job.config.acme_staging;
  settings.gateway_tls = !device_tls;
  settings.relay_chat = true;
  auto ports = supervisor::device_ws::start_device_ws(std::move(settings));
  if (!ports) {
    supervisor::device_ws::stop_device_ws();
    return std::unexpected(ports.error());
  }

  const core::tunnel::TunnelSpec keys = clone_tunnel_keys(*native);
  const core::tunnel::TunnelSpec spec =
      device_tls ? device_port_list(keys, ports->tls_port, challenge_port.has_value() && native->fqdn.has_value(),
                                    challenge_port.value_or(0))
                 : gateway_port_list(keys, ports->local_port);
  if (auto written = write_private_config_file(job.config.conf_path, core::tunnel::write_wireproxy_config(spec));
      !written) {
    supervisor::device_ws::stop_device_ws();
    return std::unexpected("The device's tunnel config could not be written: " +
                           std::system_category().message(written.error()));
  }

  DeviceLink link;
  link.socket_config = job.config;
  link.fqdn = native->fqdn;
  link.ws_url = native->ws_url;
  link.port = ports->local_port;
  link.gateway_tls = !device_tls;
  return link;
}

void device_link_job(DeviceLinkJob job) {
  auto outcome = run_device_link_attempt(job);
  (void)job.sender.send(LinkResult{std::move(outcome)});
}

}  // namespace vantrel::game::host
