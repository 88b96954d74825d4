#include "support/ws_rcon_peer.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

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

  // Guards the members up to `changed`, which is signalled whenever one of them changes.
  mutable std::mutex lock;
  std::vector<Request> requests;
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::size_t closes = 0;
  mutable std::condition_variable changed;

  // Touched only on the peer's thread; declared before `io` (see the RCON peer).
  std::set<tcp::socket*> sockets;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  void note(auto&& change) {
    {
      std::lock_guard guard(lock);
      change();
    }
    changed.notify_all();
  }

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

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(ws_peer_use_tuple);
      if (error) co_return;
      note([&] { ++accepted; });
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    tcp::socket* tracked = &stream.socket();
    sockets.insert(tracked);
    co_await converse(stream);
    sockets.erase(tracked);
  }

  asio::awaitable<void> converse(beast::tcp_stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    auto [error, n] = co_await http::async_read(stream, buffer, upgrade, ws_peer_use_tuple);
    if (error) co_return;
    if (!websocket::is_upgrade(upgrade) || upgrade.target() != "/" + options.password) {
      note([&] { ++refused; });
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
      if (kind == websocket::frame_type::close) note([&] { ++closes; });
    });
    std::tie(error) = co_await ws.async_accept(upgrade, ws_peer_use_tuple);
    if (error) co_return;
    for (;;) {
      beast::flat_buffer incoming;
      std::tie(error, n) = co_await ws.async_read(incoming, ws_peer_use_tuple);
      if (error) co_return;
      Request request = read_request(beast::buffers_to_string(incoming.data()));
      note([&] { requests.push_back(request); });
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
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor.open(endpoint.protocol(), error);
  if (!error) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("could not listen for WebSocket RCON clients: " + error.message());
  impl->port = impl->acceptor.local_endpoint().port();
  Impl& running = *impl;
  asio::co_spawn(running.io, running.accept_loop(), asio::detached);
  running.thread = std::thread([&running] { running.io.run(); });
  return std::unique_ptr<WebSocketRconPeer>(new WebSocketRconPeer(std::move(impl)));
}

WebSocketRconPeer::WebSocketRconPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketRconPeer::~WebSocketRconPeer() { stop(); }

std::uint16_t WebSocketRconPeer::port() const { return impl_->port; }

std::string WebSocketRconPeer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void WebSocketRconPeer::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (tcp::socket* socket : impl_->sockets) socket->close(ignored);
    impl_->io.stop();
  });
  impl_->thread.join();
}

std::size_t WebSocketRconPeer::connections_accepted() const {
  std::lock_guard guard(impl_->lock);
  return impl_->accepted;
}

std::size_t WebSocketRconPeer::refused_handshakes() const {
  std::lock_guard guard(impl_->lock);
  return impl_->refused;
}

std::size_t WebSocketRconPeer::close_frames_received() const {
  std::lock_guard guard(impl_->lock);
  return impl_->closes;
}

std::vector<WebSocketRconPeer::Request> WebSocketRconPeer::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->requests;
}

bool WebSocketRconPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(impl_->lock);
  return impl_->changed.wait_for(guard, limit, [&] { return impl_->requests.size() >= count; });
}

bool WebSocketRconPeer::wait_for_close_frames(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(impl_->lock);
  return impl_->changed.wait_for(guard, limit, [&] { return impl_->closes >= count; });
}

}  // namespace vantrel::supervisor::testing
