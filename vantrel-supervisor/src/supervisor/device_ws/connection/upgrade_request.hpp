// Reading and checking a WebSocket upgrade request before the WebSocket layer answers it.
// The layer would answer a bad request with an HTTP error; a peer of this server that does
// not upgrade properly gets no answer at all, so the request is judged here first, by the
// same rules and with the layer's own error codes.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace vantrel::supervisor::device_ws {

// The longest request head that is read.
inline constexpr std::size_t upgrade_head_limit = 8 * 1024;

// Reads until the end of the request head: the bytes read (the head and whatever followed
// it in the same reads), or the error that ended reading. `arrived`, when given, is called
// once the first bytes are in.
template <class Stream>
boost::asio::awaitable<std::expected<std::string, boost::beast::error_code>> read_upgrade_request(
    Stream& stream, const std::function<void()>& arrived = {}) {
  std::string raw;
  char chunk[1024];
  for (;;) {
    auto [error, count] =
        co_await stream.async_read_some(boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (raw.empty() && count > 0 && arrived) arrived();
    raw.append(chunk, count);
    if (raw.find("\r\n\r\n") != std::string::npos) co_return raw;
    if (error == boost::asio::error::eof) {
      co_return std::unexpected(raw.empty() ? boost::beast::http::error::end_of_stream
                                            : boost::beast::http::error::partial_message);
    }
    if (error) co_return std::unexpected(error);
    if (raw.size() > upgrade_head_limit) co_return std::unexpected(boost::beast::http::error::header_limit);
  }
}

// Nothing when the head is a WebSocket upgrade the layer will accept; otherwise the
// layer's error for the first rule it breaks.
[[nodiscard]] boost::beast::error_code check_upgrade_request(std::string_view raw);

}  // namespace vantrel::supervisor::device_ws
