#include "supervisor/device_ws/public_connection.hpp"

namespace vantrel::supervisor::device_ws {

// Public connections are not served yet: the socket closes with the task.
boost::asio::awaitable<void> accept_device_connection(boost::asio::ip::tcp::socket, std::shared_ptr<DeviceWsShared>,
                                                      std::shared_ptr<boost::asio::ssl::context>, bool) {
  co_return;
}

}  // namespace vantrel::supervisor::device_ws
