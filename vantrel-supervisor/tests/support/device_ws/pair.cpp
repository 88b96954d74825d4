#include "support/device_ws/pair.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

WebSocketPair::WebSocketPair() : work_(std::in_place, io_.get_executor()), strand_(asio::make_strand(io_)) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  thread_ = std::thread([this] { io_.run(); });
  std::promise<void> accepted;
  auto accept = [](tcp::acceptor& acceptor, std::shared_ptr<ServerSocket>& server,
                   asio::any_io_executor strand) -> asio::awaitable<void> {
    auto [error, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (error) throw std::runtime_error("accept failed");
    server = std::make_shared<ServerSocket>(std::move(socket));
    auto [handshake] = co_await server->async_accept(asio::as_tuple(asio::use_awaitable));
    if (handshake) throw std::runtime_error("handshake failed");
  };
  asio::co_spawn(strand_, accept(acceptor, server_, strand_), [&accepted](std::exception_ptr failure) {
    if (failure) {
      accepted.set_exception(failure);
    } else {
      accepted.set_value();
    }
  });
  client_ = std::make_unique<RawWsClient>(port);
  if (client_->upgrade() != 101) throw std::runtime_error("the upgrade failed");
  accepted.get_future().get();
}

WebSocketPair::~WebSocketPair() {
  client_.reset();
  asio::post(strand_, [this] {
    boost::beast::error_code ignored;
    if (server_) boost::beast::get_lowest_layer(*server_).close(ignored);
  });
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace vantrel::test
