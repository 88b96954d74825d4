#include "supervisor/sockets/tcp_info_counts.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"

namespace vantrel::supervisor {
namespace {

// What a connection's far end has taken is counted once it acknowledges it, whether or not
// it has read it; a descriptor that is no TCP connection has no count.
TEST(TcpBytesAcked, CountsWhatTheFarEndAcknowledged) {
  unique_fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(listener.get(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  unique_fd client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  unique_fd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(server.get(), 0);

  // The count starts at the handshake's own (one for its SYN).
  const auto at_start = tcp_bytes_acked(client.get());
  ASSERT_TRUE(at_start);
  EXPECT_LE(*at_start, 1u);
  const auto server_at_start = tcp_bytes_acked(server.get());
  const std::string bytes(10'000, 'x');
  ASSERT_EQ(::write(client.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_TRUE(test::eventually([&] { return tcp_bytes_acked(client.get()) == *at_start + bytes.size(); }));
  EXPECT_EQ(tcp_bytes_acked(server.get()), server_at_start);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const unique_fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  EXPECT_EQ(tcp_bytes_acked(read_end.get()), std::nullopt);
  EXPECT_EQ(tcp_bytes_acked(-1), std::nullopt);
}

}  // namespace
}  // namespace vantrel::supervisor
