#include "supervisor/device_ws/connection/upgrade_request.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>

namespace vantrel::supervisor::device_ws {

boost::beast::error_code check_upgrade_request(std::string_view raw) {
  namespace http = boost::beast::http;
  using boost::beast::websocket::error;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(upgrade_head_limit);
  boost::beast::error_code parse_error;
  parser.put(boost::asio::buffer(raw.data(), raw.size()), parse_error);
  if (!parser.is_header_done()) return parse_error ? parse_error : http::error::partial_message;
  const auto& request = parser.get();
  if (request.version() != 11) return error::bad_http_version;
  if (request.method() != http::verb::get) return error::bad_method;
  if (request.count(http::field::host) == 0) return error::no_host;
  const auto connection = request.find(http::field::connection);
  if (connection == request.end()) return error::no_connection;
  if (!http::token_list{connection->value()}.exists("upgrade")) return error::no_connection_upgrade;
  const auto upgrade = request.find(http::field::upgrade);
  if (upgrade == request.end()) return error::no_upgrade;
  if (!http::token_list{upgrade->value()}.exists("websocket")) return error::no_upgrade_websocket;
  const auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end()) return error::no_sec_key;
  // The longest key the layer keeps (a base64 nonce of 16 bytes is 24 characters).
  if (key->value().size() > 24) return error::bad_sec_key;
  const auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end()) return error::no_sec_version;
  if (version->value() != "13") return error::bad_sec_version;
  return {};
}

}  // namespace vantrel::supervisor::device_ws
