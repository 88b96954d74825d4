// The task of one connection accepted on the public listener: an optional PROXY header
// (version 1, the text form), TLS with the configuration found in the certificate slot at
// the accept, then the same peer session as a loopback connection. The header and the
// handshake share one time limit; everything that ends the connection before it becomes a
// peer is logged with one warning.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "supervisor/device_ws/admission/place_wait.hpp"
#include "supervisor/device_ws/connection/prefixed_stream.hpp"
#include "supervisor/device_ws/runtime/shared_state.hpp"

namespace vantrel::supervisor::device_ws {

struct ProxyHeaderRead {
  PrefixedStream stream;
  std::optional<std::string> header_line;  // the removed header, without its CR LF
};

// Reads one byte per call until the bytes are a header (removed) or cannot be one (given
// back as pending bytes); no byte after a header's CR LF is taken. The socket moves into
// the answer's stream. The error is the refusal reason, "the peer closed mid-header: " and
// the read error.
[[nodiscard]] boost::asio::awaitable<std::expected<ProxyHeaderRead, std::string>> read_proxy_header(
    boost::asio::ip::tcp::socket& socket);

// The task of one public connection, once it has its place among the connections in their
// handshake.
boost::asio::awaitable<void> accept_device_connection(boost::asio::ip::tcp::socket socket,
                                                      std::shared_ptr<DeviceWsShared> server,
                                                      std::shared_ptr<boost::asio::ssl::context> tls, bool proxy_header,
                                                      Admission admission);

}  // namespace vantrel::supervisor::device_ws
