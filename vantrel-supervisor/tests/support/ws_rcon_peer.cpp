#include "support/ws_rcon_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/asio_loopback_server.hpp"
#include "support/watched_state.hpp"

namespace vantrel::supervisor::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto ws_peer_use_tuple = asio::as_tuple(asio::use_awaitable);

// Generous, so that tests can send a client more than it accepts.
constexpr std::uint64_t largest_accepted_message = 64 * 1024 * 1024;

WebSocketRconPeer::Request read_request(std::string text) {
  WebSocketRconPeer::Request request;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_object()) {
    const auto identifier = value.find("Identifier");
    if (identifier != value.end() && identifier->is_number_integer()) {
      request.identifier = identifier->get<std::int64_t>();
    }
    const auto message = value.find("Message");
    if (message != value.end() && message->is_string()) request.message = message->get<std::string>();
  }
  request.text = std::move(text);
  return request;
}

}  // namespace

struct WebSocketRconPeer::Impl {
  Options options;

  struct Seen {
    std::vector<Request> requests;
    std::size_t accepted = 0;
    std::size_t refused = 0;
    std::size_t closes = 0;
  };
  WatchedState<Seen> seen;

  // Last, so that sessions torn down with its context still find the members above.
  AsioLoopbackServer server;

  std::vector<Outgoing> respond(const Request& request) {
    if (options.respond) return options.respond(request);
    nlohmann::json reply = {
        {"Identifier", request.identifier.value_or(0)},
        {"Message", options.answer ? options.answer(request.message) : request.message},
        {"Stacktrace", ""},
        {"Type", "Generic"},
    };
    return {{reply.dump(), false}};
  }

  void take(tcp::socket socket) {
    seen.change([](Seen& s) { ++s.accepted; });
    asio::co_spawn(server.io, serve(std::move(socket)), asio::detached);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    tcp::socket* tracked = &stream.socket();
    server.sockets.insert(tracked);
    co_await converse(stream);
    server.sockets.erase(tracked);
  }

  asio::awaitable<void> converse(beast::tcp_stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    auto [error, n] = co_await http::async_read(stream, buffer, upgrade, ws_peer_use_tuple);
    if (error) co_return;
    if (!websocket::is_upgrade(upgrade) || upgrade.target() != "/" + options.password) {
      seen.change([](Seen& s) { ++s.refused; });
      http::response<http::string_body> refusal{http::status::unauthorized, upgrade.version()};
      refusal.body() = "refused";
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(stream, refusal, ws_peer_use_tuple);
      co_return;
    }

    websocket::stream<beast::tcp_stream&> ws(stream);
    ws.read_message_max(largest_accepted_message);
    // One frame per message, so that a large message is also a large frame.
    ws.auto_fragment(false);
    // Counted on arrival: the answering close may fail when the client has already gone.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) seen.change([](Seen& s) { ++s.closes; });
    });
    std::tie(error) = co_await ws.async_accept(upgrade, ws_peer_use_tuple);
    if (error) co_return;
    for (;;) {
      beast::flat_buffer incoming;
      std::tie(error, n) = co_await ws.async_read(incoming, ws_peer_use_tuple);
      if (error) co_return;
      Request request = read_request(beast::buffers_to_string(incoming.data()));
      seen.change([&](Seen& s) { s.requests.push_back(request); });
      for (const Outgoing& message : respond(request)) {
        ws.binary(message.binary);
        std::tie(error, n) = co_await ws.async_write(asio::buffer(message.payload), ws_peer_use_tuple);
        if (error) co_return;
      }
    }
  }
};

std::expected<std::unique_ptr<WebSocketRconPeer>, std::string> WebSocketRconPeer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (auto listening = impl->server.listen(impl->options.port); !listening) {
    return std::unexpected("could not listen for WebSocket RCON clients: " + listening.error());
  }
  impl->server.run([&running = *impl](tcp::socket socket) { running.take(std::move(socket)); });
  return std::unique_ptr<WebSocketRconPeer>(new WebSocketRconPeer(std::move(impl)));
}

WebSocketRconPeer::WebSocketRconPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketRconPeer::~WebSocketRconPeer() { stop(); }

std::uint16_t WebSocketRconPeer::port() const { return impl_->server.port; }

std::string WebSocketRconPeer::address() const { return impl_->server.address(); }

void WebSocketRconPeer::stop() { impl_->server.stop(); }

std::size_t WebSocketRconPeer::connections_accepted() const {
  return impl_->seen.read([](const Impl::Seen& s) { return s.accepted; });
}

std::size_t WebSocketRconPeer::refused_handshakes() const {
  return impl_->seen.read([](const Impl::Seen& s) { return s.refused; });
}

std::size_t WebSocketRconPeer::close_frames_received() const {
  return impl_->seen.read([](const Impl::Seen& s) { return s.closes; });
}

std::vector<WebSocketRconPeer::Request> WebSocketRconPeer::requests() const {
  return impl_->seen.read([](const Impl::Seen& s) { return s.requests; });
}

bool WebSocketRconPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->seen.wait_for(limit, [&](const Impl::Seen& s) { return s.requests.size() >= count; });
}

bool WebSocketRconPeer::wait_for_close_frames(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->seen.wait_for(limit, [&](const Impl::Seen& s) { return s.closes >= count; });
}

}  // namespace vantrel::supervisor::testing
