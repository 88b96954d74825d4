#include "supervisor/rcon/websocket_rcon.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <random>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json/write.hpp"
#include "core/unicode.hpp"
#include "supervisor/rcon/failure_texts.hpp"
#include "supervisor/rcon/rcon_packet.hpp"
#include "supervisor/rcon/socket_address.hpp"
#include "supervisor/rcon/webrcon_message.hpp"

namespace vantrel::supervisor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// What one read takes from a message at most.
constexpr std::size_t rcon_ws_piece_bytes = 64 * 1024;

std::unexpected<std::string> not_answering() { return std::unexpected(std::string(rcon_text::not_answering)); }

// The password becomes the request path as it is. Bytes that cannot stand in a request
// target (white space, line breaks, "#", non-ASCII) would make the handshake request
// malformed, or another request altogether, so such an address does not parse.
bool is_request_target(std::string_view path) {
  constexpr std::string_view allowed_marks = "-._~!$&'()*+,;=:@/?%";
  for (const char c : path) {
    const bool letter_or_digit = core::unicode::is_ascii_letter(c) || (c >= '0' && c <= '9');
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
  // that keep coming can stretch the wait to about twice the limit. Each message is read
  // in pieces, and only the Message of a reply is kept, its growth covered by the share
  // (when given) before each piece is read. Time spent waiting for the share, at most
  // until the limit, is the process's, not the server's: the wait gets it back.
  const auto limit_end = std::chrono::steady_clock::now() + limit;
  auto deadline = limit_end;
  WebRconMessageReader reader(rcon_max_reply_bytes);
  std::vector<char> piece(rcon_ws_piece_bytes);
  std::string reply;
  for (bool found = false; !found;) {
    bool text = true;
    do {
      if (std::chrono::steady_clock::now() >= deadline) return not_answering();
      const std::size_t needed = std::min(reader.kept() + piece.size(), rcon_max_reply_bytes);
      if (share != nullptr && text && needed > share->held()) {
        const auto asked = std::chrono::steady_clock::now();
        if (!share->hold(needed, limit_end)) return std::unexpected(std::string(rcon_text::memory_busy));
        deadline += std::chrono::steady_clock::now() - asked;
      }
      std::size_t got = 0;
      tcp.expires_after(limit);
      const beast::error_code error = run(io, [&](auto handler) {
        ws.async_read_some(asio::buffer(piece),
                           [&got, handler = std::move(handler)](beast::error_code e, std::size_t n) mutable {
                             got = n;
                             handler(e);
                           });
      });
      if (error) return not_answering();
      // Only text messages are read; the rest of any other passes by unread.
      text = ws.got_text();
      if (text) reader.feed(std::string_view(piece.data(), got));
      if (reader.too_large()) return not_answering();
    } while (!ws.is_message_done());
    auto message = reader.finish();
    if (text && message) {
      reply = std::move(*message);
      found = true;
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
