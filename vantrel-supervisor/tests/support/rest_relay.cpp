#include "support/rest_relay.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_ca.hpp"

namespace vantrel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using RelayBody = http::string_body;

// The server's side of one relayed connection, opened when the first request is passed
// on and opened again when the server has closed it.
class RelayUpstream {
 public:
  RelayUpstream(asio::io_context& io, asio::ssl::context& tls, std::uint16_t port) : io_(io), tls_(tls), port_(port) {}

  http::response<RelayBody> exchange(http::request<RelayBody> request) {
    for (int attempt = 0;; ++attempt) {
      try {
        if (!stream_) open();
        http::write(*stream_, request);
        http::response_parser<RelayBody> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // An answer to HEAD announces a length but carries no body.
        parser.skip(request.method() == http::verb::head);
        http::read(*stream_, buffer_, parser);
        auto response = parser.release();
        if (!response.keep_alive()) stream_.reset();
        return response;
      } catch (const std::exception&) {
        stream_.reset();
        buffer_.clear();
        if (attempt == 1) throw;
      }
    }
  }

 private:
  void open() {
    stream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(io_, tls_);
    stream_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    stream_->handshake(asio::ssl::stream_base::client);
  }

  asio::io_context& io_;
  asio::ssl::context& tls_;
  std::uint16_t port_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream_;
  beast::flat_buffer buffer_;
};

}  // namespace

struct RestRelay::State {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  asio::ssl::context front_tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t server_port = 0;
  RelayRule rule;
  std::atomic<std::uint64_t> answered{0};

  std::mutex lock;  // guards the members below
  bool stopping = false;
  std::set<int> open_sockets;
  std::vector<std::thread> connections;
  std::thread listener;

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    asio::ssl::stream<tcp::socket> client(std::move(socket), front_tls);
    RelayUpstream upstream(io, tls, server_port);
    beast::flat_buffer buffer;
    try {
      client.handshake(asio::ssl::stream_base::server);
      while (true) {
        http::request_parser<RelayBody> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read(client, buffer, parser);
        auto request = parser.release();
        const bool keep_alive = request.keep_alive();
        const RelayedRequest seen{std::string(request.method_string()), std::string(request.target())};
        if (const auto status = rule(seen)) {
          answered.fetch_add(1);
          http::response<RelayBody> reply{static_cast<http::status>(*status), request.version()};
          reply.set(http::field::content_type, "text/plain");
          reply.body() = std::string(http::obsolete_reason(static_cast<http::status>(*status))) + "\n";
          reply.keep_alive(keep_alive);
          reply.prepare_payload();
          http::write(client, reply);
        } else {
          auto answer = upstream.exchange(std::move(request));
          answer.keep_alive(keep_alive);
          http::write(client, answer);
        }
        if (!keep_alive) break;
      }
    } catch (const std::exception&) {
      // The client left, or the relay is stopping.
    }
    std::lock_guard guard(lock);
    open_sockets.erase(fd);
  }

  void accept_loop() {
    while (true) {
      boost::system::error_code error;
      tcp::socket client(io);
      acceptor.accept(client, error);
      std::lock_guard guard(lock);
      if (stopping) return;
      if (error) continue;
      open_sockets.insert(client.native_handle());
      connections.emplace_back([this, client = std::move(client)]() mutable { serve(std::move(client)); });
    }
  }
};

RestRelay::RestRelay(const RestServer& server, RelayRule rule) : state_(std::make_shared<State>()) {
  state_->server_port = server.port();
  state_->rule = std::move(rule);
  state_->tls.add_certificate_authority(asio::buffer(shared_test_ca().root_pem));
  state_->tls.set_verify_mode(asio::ssl::verify_peer);
  const auto& identity = shared_test_ca().server;
  state_->front_tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
  state_->front_tls.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(local.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(local);
  state_->acceptor.listen();
  state_->listener = std::thread([state = state_.get()] { state->accept_loop(); });
}

RestRelay::~RestRelay() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    // Wakes the blocked accept and reads; the threads then end on their own.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    for (const int socket : state_->open_sockets) ::shutdown(socket, SHUT_RDWR);
  }
  state_->listener.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard guard(state_->lock);
    connections.swap(state_->connections);
  }
  for (auto& connection : connections) connection.join();
}

std::uint16_t RestRelay::port() const { return state_->acceptor.local_endpoint().port(); }

std::string RestRelay::repository(std::string_view name) const {
  return "rest:https://127.0.0.1:" + std::to_string(port()) + "/" + std::string(name) + "/";
}

std::uint64_t RestRelay::answered() const { return state_->answered.load(); }

RelayRule refuse_data_uploads(int status, std::shared_ptr<std::atomic<bool>> refusing) {
  return [status, refusing = std::move(refusing)](const RelayedRequest& request) -> std::optional<int> {
    if (request.method == "POST" && request.target.find("/data/") != std::string::npos && refusing->load()) {
      return status;
    }
    return std::nullopt;
  };
}

}  // namespace vantrel::test
