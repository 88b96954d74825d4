#include "supervisor/rcon/websocket_rcon.hpp"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <exception>
#include <random>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/unicode.hpp"
#include "supervisor/rcon/failure_texts.hpp"
#include "supervisor/rcon/rcon_packet.hpp"
#include "supervisor/rcon/socket_address.hpp"

namespace vantrel::supervisor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::uint64_t reply_identifier = 7;

std::unexpected<std::string> not_answering() { return std::unexpected(std::string(rcon_text::not_answering)); }

// The password becomes the request path as it is. Bytes that cannot stand in a request
// target (white space, line breaks, "#", non-ASCII) would make the handshake request
// malformed, or another request altogether, so such an address does not parse.
bool is_request_target(std::string_view path) {
  constexpr std::string_view allowed_marks = "-._~!$&'()*+,;=:@/?%";
  for (const char c : path) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && allowed_marks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Runs one asynchronous operation of the stream to its end on this thread.
template <class Start>
beast::error_code run(asio::io_context& io, Start&& start) {
  beast::error_code result = asio::error::operation_aborted;
  start([&result](beast::error_code error, auto&&...) { result = error; });
  io.restart();
  io.run();
  return result;
}

// A masked close frame with no payload. Written straight to the socket because the
// stream's own close waits for the server's close in return, which this client does not.
void send_close_frame(int fd) {
  std::array<unsigned char, 6> frame{0x88, 0x80};
  std::random_device random;
  const std::uint32_t mask = random();
  std::memcpy(frame.data() + 2, &mask, sizeof mask);
  [[maybe_unused]] const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string request_text(std::string_view command) {
  std::string request = R"({"Identifier":7,"Message":)";
  core::json::append_quoted(request, core::unicode::to_valid_utf8(command));
  request += R"(,"Name":"WebRcon"})";
  return request;
}

// The Message of a reply to our request, or nothing for any other message. The text is
// moved out of the parsed message rather than copied.
std::optional<std::string> reply_in(std::string_view text) {
  auto value = core::json::parse_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto identifier = value->find("Identifier");
  if (identifier == value->end() || !identifier->is_number_unsigned() ||
      identifier->get<std::uint64_t>() != reply_identifier) {
    return std::nullopt;
  }
  const auto message = value->find("Message");
  if (message == value->end() || !message->is_string()) return std::string();
  return std::move(message->get_ref<std::string&>());
}

std::expected<std::string, std::string> exchange(const SocketAddress& address, const RconTarget& target,
                                                 std::string_view command, std::chrono::seconds limit,
                                                 RconReplyShare* share) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::tcp_stream& tcp = beast::get_lowest_layer(ws);

  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), address.get(), address.length);
  endpoint.resize(address.length);
  // The stream's expiry stands in for the socket's receive and send time limits: each
  // step below may take up to `limit`.
  tcp.expires_after(limit);
  if (run(io, [&](auto handler) { tcp.async_connect(endpoint, std::move(handler)); })) return not_answering();

  const std::string path = "/" + target.password;
  if (!is_request_target(path)) return not_answering();
  ws.read_message_max(rcon_ws_max_message_bytes);
  tcp.expires_after(limit);
  if (run(io, [&](auto handler) { ws.async_handshake(target.address, path, std::move(handler)); })) {
    return not_answering();
  }

  const std::string request = request_text(command);
  ws.text(true);
  tcp.expires_after(limit);
  if (run(io, [&](auto handler) { ws.async_write(asio::buffer(request), std::move(handler)); })) {
    return not_answering();
  }

  // The server may send console output and answers to other clients first; messages
  // that keep coming can stretch the wait to about twice the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string reply;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return not_answering();
    beast::flat_buffer buffer;
    // A message is read whole before it can be looked at, so it may be no larger than
    // the share could still grow to (a limit of 0 would mean none).
    if (share != nullptr) {
      const std::size_t room = share->reachable(rcon_ws_max_message_bytes);
      if (room == 0) return not_answering();
      ws.read_message_max(room);
    }
    tcp.expires_after(limit);
    if (run(io, [&](auto handler) { ws.async_read(buffer, std::move(handler)); })) return not_answering();
    if (share != nullptr && !share->hold(buffer.capacity())) return not_answering();
    if (!ws.got_text()) continue;
    const auto data = buffer.cdata();
    if (auto found = reply_in(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
      reply = std::move(*found);
      break;
    }
  }
  send_close_frame(tcp.socket().native_handle());
  return reply;
}

}  // namespace

std::expected<std::string, std::string> rcon_ws_command(const RconTarget& target, std::string_view command,
                                                        std::chrono::seconds limit, RconReplyShare* share) {
  const auto address = parse_socket_address(target.address);
  if (!address) return std::unexpected(std::string(rcon_text::invalid_address));
  if (limit <= std::chrono::seconds::zero()) return not_answering();
  try {
    return exchange(*address, target, command, limit, share);
  } catch (const std::exception&) {
    return not_answering();
  }
}

}  // namespace vantrel::supervisor
