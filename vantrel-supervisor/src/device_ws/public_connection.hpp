// The task of one connection accepted on the public listener: an optional PROXY header,
// TLS with the configuration found in the certificate slot at the accept, then the same
// peer session as a loopback connection.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "supervisor/device_ws/device_ws_shared.hpp"

namespace vantrel::supervisor::device_ws {

boost::asio::awaitable<void> accept_device_connection(boost::asio::ip::tcp::socket socket,
                                                      std::shared_ptr<DeviceWsShared> server,
                                                      std::shared_ptr<boost::asio::ssl::context> tls,
                                                      bool proxy_header);

}  // namespace vantrel::supervisor::device_ws
