// The server's two loopback listeners: the local one, whose connections go straight to a
// peer session, and the public one, whose connections go through the public-connection
// task once there is a certificate to serve them with.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/reporting/app_error/report_records.hpp"
#include "supervisor/device_ws/certificates/manager.hpp"
#include "supervisor/device_ws/runtime/shared_state.hpp"
#include "supervisor/device_ws/runtime/stop_signal.hpp"

namespace vantrel::supervisor::device_ws {

// A listener on 127.0.0.1 at `port` (0: the system picks), with address reuse, not
// inherited by child processes.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> open_loopback_listener(
    boost::asio::io_context& io, std::uint16_t port);

boost::asio::awaitable<void> run_plain_listener(boost::asio::ip::tcp::acceptor acceptor,
                                                std::shared_ptr<DeviceWsShared> server);

// What the public listener is started with besides its socket and the shared state.
struct PublicListenerSetup {
  std::vector<std::string> missing_settings;  // "storageDir", "challengePort", in that order
  std::optional<core::reporting::Context> report_context;
  std::optional<TlsPlan> plan;
  bool gateway_tls = false;
  bool has_hostname = false;
  bool acme_staging = false;
  bool proxy_header = false;
};

boost::asio::awaitable<void> run_device_ws_server(boost::asio::ip::tcp::acceptor acceptor, PublicListenerSetup setup,
                                                  std::shared_ptr<DeviceWsShared> server, StopSignalReceiver stop);

}  // namespace vantrel::supervisor::device_ws
