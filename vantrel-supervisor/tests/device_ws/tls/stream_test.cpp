#include "supervisor/device_ws/tls/stream.hpp"

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "supervisor/device_ws/tls/server_config.hpp"
#include "support/child_lines.hpp"
#include "support/device_ws/certificates.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ClientStream = asio::ssl::stream<tcp::socket&>;

// Bytes that differ from one place to the next, so that a piece lost, doubled or moved shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned value = seed;
  for (char& byte : bytes) {
    value = value * 1'103'515'245u + 12'345u;
    byte = static_cast<char>(value >> 16);
  }
  return bytes;
}

// A server's TLS stream on its own thread and a client's blocking TLS connection to it.
class TlsPair {
 public:
  TlsPair() {
    auto made = make_tls_server_config(certificate_.chain_pem, certificate_.key_pem);
    if (!made) throw std::runtime_error(made.error());
    config_ = std::move(*made);
    client_tls_.set_verify_mode(asio::ssl::verify_none);
    tcp::acceptor acceptor(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_socket_.connect(acceptor.local_endpoint());
    server_socket_.emplace(acceptor.accept());
  }
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;
  ~TlsPair() {
    if (runner_.joinable()) runner_.join();
  }

  // Fixed socket buffers, far smaller than what either side writes, so that writes wait for
  // the peer. (A receive buffer smaller than one of loopback's 64 KiB segments would make the
  // kernel drop them and back off its resends for minutes.)
  void shrink_buffers() {
    const asio::socket_base::send_buffer_size send(64 * 1024);
    const asio::socket_base::receive_buffer_size receive(128 * 1024);
    for (tcp::socket* socket : {&*server_socket_, &client_socket_}) {
      socket->set_option(send);
      socket->set_option(receive);
    }
  }

  // Runs `serve` over the server's stream, after its handshake, until it and what it
  // started have ended.
  template <class Serve>
  void serve(Serve serve) {
    asio::co_spawn(
        server_io_,
        [this, serve]() -> asio::awaitable<void> {
          auto stream =
              std::make_shared<TlsStream>(PrefixedStream(std::move(*server_socket_), std::string()), *config_);
          auto [error, unused] = co_await stream->async_handshake(asio::as_tuple(asio::use_awaitable));
          handshake_error_ = error;
          if (!error) co_await serve(stream);
        },
        asio::detached);
    runner_ = std::thread([this] { server_io_.run(); });
  }

  [[nodiscard]] ClientStream& client() { return client_; }
  [[nodiscard]] tcp::socket& client_socket() { return client_socket_; }
  [[nodiscard]] boost::system::error_code handshake_error() const { return handshake_error_; }
  // Waits for the server's side to end.
  void join() { runner_.join(); }

 private:
  test::TestCertificate certificate_ = test::make_test_certificate("device.test");
  std::shared_ptr<asio::ssl::context> config_;
  asio::io_context server_io_;
  asio::io_context client_io_;
  std::optional<tcp::socket> server_socket_;
  tcp::socket client_socket_{client_io_};
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
  ClientStream client_{client_socket_, client_tls_};
  boost::system::error_code handshake_error_;
  std::thread runner_;
};

// Reading and writing at once, as the WebSocket layer does, through sockets whose buffers
// fill: the server writes 2 MiB to a client that reads nothing until it has written its own
// 2 MiB, which the server reads meanwhile. Every byte arrives, in order, both ways.
TEST(TlsStream, CarriesBytesBothWaysWhileTheSocketsAreFull) {
  const std::string to_client = pattern(2 * 1024 * 1024, 1);
  const std::string to_server = pattern(2 * 1024 * 1024, 2);
  TlsPair pair;
  pair.shrink_buffers();
  std::string got_by_server(to_server.size(), '\0');
  boost::system::error_code read_error;
  boost::system::error_code write_error;
  pair.serve([&](std::shared_ptr<TlsStream> stream) -> asio::awaitable<void> {
    asio::co_spawn(
        stream->get_executor(),
        [&, stream]() -> asio::awaitable<void> {
          auto [error, read] =
              co_await asio::async_read(*stream, asio::buffer(got_by_server), asio::as_tuple(asio::use_awaitable));
          read_error = error;
        },
        asio::detached);
    auto [error, written] =
        co_await asio::async_write(*stream, asio::buffer(to_client), asio::as_tuple(asio::use_awaitable));
    write_error = error;
  });
  pair.client().handshake(asio::ssl::stream_base::client);
  asio::write(pair.client(), asio::buffer(to_server));
  std::string got_by_client(to_client.size(), '\0');
  asio::read(pair.client(), asio::buffer(got_by_client));
  pair.join();
  EXPECT_FALSE(pair.handshake_error()) << pair.handshake_error().message();
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_FALSE(write_error) << write_error.message();
  EXPECT_TRUE(got_by_server == to_server);
  EXPECT_TRUE(got_by_client == to_client);
}

// How a read learns that the peer has ended: at the end of the stream after TLS's own close,
// as truncated after a close without it, as the TLS layers around name these.
TEST(TlsStream, AReadEndsAsThePeerEndedTheConnection) {
  struct Case {
    std::string name;
    bool tls_close;
    boost::system::error_code expected;
  };
  const std::vector<Case> cases = {
      {"TLS's own close first", true, asio::error::eof},
      {"the connection closed without it", false, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair pair;
    std::promise<boost::system::error_code> ended;
    pair.serve([&](std::shared_ptr<TlsStream> stream) -> asio::awaitable<void> {
      // The client reads this, and so everything the handshake sent after it: it closes with
      // nothing unread, which would make its close a reset.
      (void)co_await asio::async_write(*stream, asio::buffer(std::string_view("ready")),
                                       asio::as_tuple(asio::use_awaitable));
      char byte = 0;
      for (;;) {
        auto [error, read] =
            co_await stream->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        if (error) {
          ended.set_value(error);
          co_return;
        }
      }
    });
    pair.client().handshake(asio::ssl::stream_base::client);
    std::string ready(5, '\0');
    asio::read(pair.client(), asio::buffer(ready));
    asio::write(pair.client(), asio::buffer(std::string("hello")));
    // The client's close_notify goes out; waiting for the server's ends with the server.
    boost::system::error_code ignored;
    if (c.tls_close) pair.client().shutdown(ignored);
    pair.client_socket().close();
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(test::long_wait), std::future_status::ready);
    EXPECT_EQ(result.get(), c.expected);
    pair.join();
  }
}

// The WebSocket layer's closing of a TLS stream: what was written goes first, whole, then
// TLS's close_notify, then the end of the TCP stream; and it is done without the peer's
// close_notify, which a peer may withhold for as long as it likes. The buffers are far
// smaller than what is written, so the close may find no room and wait for the reader.
TEST(TlsStream, ItsCloseFollowsEverythingWrittenAndWaitsForNoReply) {
  const std::string to_client = pattern(1024 * 1024, 3);
  TlsPair pair;
  pair.shrink_buffers();
  std::promise<boost::system::error_code> closed;
  pair.serve([&](std::shared_ptr<TlsStream> stream) -> asio::awaitable<void> {
    auto [error, written] =
        co_await asio::async_write(*stream, asio::buffer(to_client), asio::as_tuple(asio::use_awaitable));
    if (error) {
      closed.set_value(error);
      co_return;
    }
    async_teardown(boost::beast::role_type::server, *stream,
                   [stream, &closed](boost::system::error_code error) { closed.set_value(error); });
  });
  pair.client().handshake(asio::ssl::stream_base::client);
  std::string got(to_client.size(), '\0');
  asio::read(pair.client(), asio::buffer(got));
  EXPECT_TRUE(got == to_client);
  char byte = 0;
  boost::system::error_code ended;
  (void)pair.client().read_some(asio::buffer(&byte, 1), ended);
  EXPECT_EQ(ended, asio::error::eof) << ended.message();  // TLS's own close, not a cut
  auto result = closed.get_future();
  const bool done = result.wait_for(test::long_wait) == std::future_status::ready;
  EXPECT_TRUE(done);
  if (done) {
    EXPECT_FALSE(result.get());
    (void)pair.client_socket().read_some(asio::buffer(&byte, 1), ended);
    EXPECT_EQ(ended, asio::error::eof) << ended.message();
  }
  // A server still waiting for the client's close_notify meets the end of the connection.
  pair.client_socket().close();
  pair.join();
}

// The close_notify asked for twice at once (the server's own close, and the WebSocket
// layer's after the peer's close frame came) goes out once, and neither waits for the peer.
TEST(TlsStream, ACloseAskedForTwiceIsSentOnce) {
  TlsPair pair;
  std::promise<void> both;
  pair.serve([&](std::shared_ptr<TlsStream> stream) -> asio::awaitable<void> {
    auto left = std::make_shared<int>(2);
    const auto done = [stream, left, &both](boost::system::error_code, std::size_t = 0) {
      if (--*left == 0) both.set_value();
    };
    stream->async_close_notify(asio::socket_base::shutdown_both, done);
    async_teardown(boost::beast::role_type::server, *stream, [done](boost::system::error_code error) { done(error); });
    co_return;
  });
  pair.client().handshake(asio::ssl::stream_base::client);
  const bool done = both.get_future().wait_for(test::long_wait) == std::future_status::ready;
  EXPECT_TRUE(done);
  char byte = 0;
  boost::system::error_code ended;
  (void)pair.client().read_some(asio::buffer(&byte, 1), ended);
  EXPECT_EQ(ended, asio::error::eof) << ended.message();
  if (done) {
    // Nothing after it but the end of the stream: one close_notify, no second record.
    std::size_t extra = 0;
    for (;;) {
      const std::size_t got = pair.client_socket().read_some(asio::buffer(&byte, 1), ended);
      if (ended) break;
      extra += got;
    }
    EXPECT_EQ(ended, asio::error::eof) << ended.message();
    EXPECT_EQ(extra, 0u);
  }
  // A close still waiting for the client ends with the connection.
  pair.client_socket().close();
  pair.join();
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
