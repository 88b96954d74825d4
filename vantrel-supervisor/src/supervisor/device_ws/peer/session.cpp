#include "supervisor/device_ws/peer/session.hpp"

namespace vantrel::supervisor::device_ws {

boost::asio::awaitable<void> run_peer_session(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<DeviceWsShared> server, Admission admission) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  if (auto refusal = co_await serve_peer(std::move(socket), std::move(server), std::move(admission))) {
    device_ws_log_warn("local connection refused: {}", *refusal);
  }
}

}  // namespace vantrel::supervisor::device_ws
