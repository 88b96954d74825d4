#include "supervisor/device_ws/tls/hello_wait.hpp"

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/child_lines.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(TlsHelloWait, TheFirstBytesTellHowLongTheHelloRecordIs) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name;
    std::string_view first_bytes;
    std::optional<std::size_t> size;
  };
  const std::vector<Case> cases = {
      {"nothing yet", ""sv, 5},
      {"the record type alone", "\x16"sv, 5},
      {"type and version", "\x16\x03\x01"sv, 5},
      {"a whole header", "\x16\x03\x01\x02\x00"sv, 5 + 512},
      {"the longest record", "\x16\x03\x03\x40\x00"sv, 5 + 16'384},
      {"one byte longer", "\x16\x03\x01\x40\x01"sv, std::nullopt},
      {"an empty record", "\x16\x03\x01\x00\x00"sv, std::nullopt},
      {"application data", "\x17\x03\x03\x00\x10"sv, std::nullopt},
      {"another version", "\x16\x02"sv, std::nullopt},
      {"an HTTP request", "GET / HTTP/1.1\r\n"sv, std::nullopt},
      {"a PROXY line", "PROXY TCP4"sv, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tls_hello_record_size(c.first_bytes), c.size);
  }
}

// A connection accepted on `io`, with its client's end.
struct Connection {
  tcp::socket server;
  tcp::socket client;
};

Connection connect(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  return Connection{acceptor.accept(), std::move(client)};
}

// Starts the wait on `io`; `over` turns true once it has ended.
void start_hello_wait(asio::io_context& io, PrefixedStream& stream, bool& over) {
  asio::co_spawn(
      io,
      [&stream, &over]() -> asio::awaitable<void> {
        co_await wait_for_tls_hello(stream);
        over = true;
      },
      asio::detached);
}

// Runs `io` until the wait is over or nothing more happens for long; whether it is over.
bool run_until_over(asio::io_context& io, const bool& over) {
  while (!over && io.run_one_for(test::long_wait) > 0) {
  }
  return over;
}

// The wait over a stream whose first byte was read already (as when a PROXY line was looked
// for), with the rest of the bytes coming in `pieces`: it is not over after any piece but
// the last (the readiness of what came is looked at each time), and once it is, every byte
// is still there to be read.
TEST(TlsHelloWait, EndsOnlyOnceTheRecordIsInWholeAndTakesNoByteOfIt) {
  const std::string record = std::string("\x16\x03\x01\x01\x00", 5) + std::string(256, 'h');
  const std::vector<std::string> pieces = {record.substr(1, 2), record.substr(3, 100), record.substr(103, 157),
                                           record.substr(260)};
  asio::io_context io;
  auto [server, client] = connect(io);
  PrefixedStream stream(std::move(server), record.substr(0, 1));
  bool over = false;
  start_hello_wait(io, stream, over);
  io.poll();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(over);
    asio::write(client, asio::buffer(pieces[i]));
    if (i + 1 < pieces.size()) io.poll();
  }
  EXPECT_TRUE(run_until_over(io, over));
  EXPECT_EQ(stream.pending(), record.substr(0, 1));
  // The socket wakes its reader for any byte again, as the handshake after it needs.
  int low_mark = 0;
  socklen_t size = sizeof low_mark;
  ASSERT_EQ(::getsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &low_mark, &size), 0);
  EXPECT_EQ(low_mark, 1);
  std::string rest(record.size(), '\0');
  boost::system::error_code error;
  const std::size_t read = stream.next_layer().read_some(asio::buffer(rest), error);
  EXPECT_EQ(rest.substr(0, read), record.substr(1));
}

// Bytes that cannot begin a hello, and a peer that ends before its record is whole, end the
// wait at once: the handshake that follows finds out what is wrong.
TEST(TlsHelloWait, EndsAtOnceForBytesThatAreNoHelloOrAPeerThatEndsShort) {
  struct Case {
    std::string name;
    std::string bytes;
    bool then_end;
  };
  const std::vector<Case> cases = {
      {"an HTTP request", "GET / HTTP/1.1\r\n", false},
      {"a record too long for a hello", std::string("\x16\x03\x01\x7f\xff", 5), false},
      {"the peer ends after three bytes", std::string("\x16\x03\x01", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [server, client] = connect(io);
    asio::write(client, asio::buffer(c.bytes));
    if (c.then_end) client.shutdown(tcp::socket::shutdown_send);
    PrefixedStream stream(std::move(server), std::string());
    bool over = false;
    start_hello_wait(io, stream, over);
    EXPECT_TRUE(run_until_over(io, over));
  }
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
