#include "support/asio_loopback_server.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::supervisor::testing {
namespace {

boost::asio::awaitable<void> accept_each(boost::asio::ip::tcp::acceptor& acceptor,
                                         std::function<void(boost::asio::ip::tcp::socket)> take) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
    take(std::move(socket));
  }
}

}  // namespace

std::expected<void, std::string> AsioLoopbackServer::listen(std::uint16_t wanted_port) {
  boost::system::error_code error;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), wanted_port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error.message());
  port = acceptor.local_endpoint().port();
  return {};
}

void AsioLoopbackServer::run(std::function<void(boost::asio::ip::tcp::socket)> take) {
  boost::asio::co_spawn(io, accept_each(acceptor, std::move(take)), boost::asio::detached);
  thread = std::thread([this] { io.run(); });
}

std::string AsioLoopbackServer::address() const { return "127.0.0.1:" + std::to_string(port); }

void AsioLoopbackServer::stop() {
  if (!thread.joinable()) return;
  boost::asio::post(io, [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (boost::asio::ip::tcp::socket* socket : sockets) socket->close(ignored);
    io.stop();
  });
  thread.join();
}

}  // namespace vantrel::supervisor::testing
