#include "supervisor/restic/connection_traffic.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "supervisor/child_command.hpp"
#include "supervisor/write_all.hpp"
#include "support/child_lines.hpp"

namespace vantrel::supervisor::restic {
namespace {

// A server of the test's on 127.0.0.1 that takes one connection, says `greeting` on it
// (nothing when empty) and reads whatever comes until it is stopped.
class TrafficServer {
 public:
  explicit TrafficServer(std::string greeting) : greeting_(std::move(greeting)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the traffic server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  TrafficServer(const TrafficServer&) = delete;
  TrafficServer& operator=(const TrafficServer&) = delete;
  ~TrafficServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  bool wait_readable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    while (!stopping_) {
      const int ready = ::poll(&watched, 1, 20);
      if (ready > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    if (!greeting_.empty()) (void)socket_write_all(connection, greeting_);
    std::array<char, 4096> sink{};
    while (wait_readable(connection) && ::read(connection, sink.data(), sink.size()) > 0) {
    }
    ::close(connection);
  }

  std::string greeting_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A child holding one connection to `port`, which sends as many bytes as each line of its
// input says and answers each with "sent".
struct TalkingChild {
  explicit TalkingChild(std::uint16_t port) {
    ChildCommand command;
    command.program = "bash";
    command.args = {"-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}; echo ready; while read -r n; do head -c \"$n\" "
                                      "/dev/zero >&3; echo sent; done",
                                      port)};
    command.stdin_mode = Stdio::pipe;
    command.stdout_mode = Stdio::pipe;
    auto started = spawn_child(std::move(command));
    if (!started) throw std::runtime_error("bash could not be started");
    process = std::move(*started);
    lines.emplace(process.stdout_pipe.get());
  }
  ~TalkingChild() {
    process.stdin_pipe.reset();
    (void)process.handle->wait();
  }

  [[nodiscard]] bool send(std::size_t bytes) {
    return write_all(process.stdin_pipe.get(), fmt::format("{}\n", bytes)) && lines->next() == "sent";
  }

  ChildProcess process;
  std::optional<test::LineReader> lines;
};

// The child's one connection as the kernel counts it.
std::optional<TcpConnectionCount> child_connection(pid_t pid) {
  const auto inodes = process_socket_inodes(pid);
  if (!inodes) return std::nullopt;
  const auto counts = tcp_connection_counts(*inodes);
  if (!counts || counts->size() != 1) return std::nullopt;
  return counts->front();
}

TEST(ConnectionTraffic, CountsWhatAConnectionTheServerAnsweredOnMoves) {
  TrafficServer server("hello\n");
  TalkingChild child(server.port());
  ASSERT_EQ(child.lines->next(), "ready");
  const pid_t pid = child.process.handle->pid();
  ConnectionTraffic traffic(pid);
  // The greeting has come once the connection is seen at all.
  ASSERT_TRUE(test::eventually([&] {
    traffic.rebase();
    return traffic.far_end().has_value();
  })) << "no connection of the child's was seen";
  if (!traffic.usable()) GTEST_SKIP() << "This machine's kernel tells nothing of its TCP connections.";
  const TcpFarEnd expected{AF_INET, {127, 0, 0, 1}, server.port()};
  EXPECT_EQ(*traffic.far_end(), expected);
  EXPECT_FALSE(traffic.moved());

  ASSERT_TRUE(child.send(20'000));
  EXPECT_TRUE(test::eventually([&] { return traffic.moved(); }));
  EXPECT_FALSE(traffic.moved());

  // What moved before a new start is not counted.
  ASSERT_TRUE(child.send(20'000));
  ASSERT_TRUE(test::eventually([&] {
    const auto count = child_connection(pid);
    return count && count->bytes_acked >= 40'000;
  }));
  traffic.rebase();
  EXPECT_FALSE(traffic.moved());
}

TEST(ConnectionTraffic, AConnectionTheServerNeverAnsweredOnIsNoTraffic) {
  TrafficServer server("");
  TalkingChild child(server.port());
  ASSERT_EQ(child.lines->next(), "ready");
  const pid_t pid = child.process.handle->pid();
  ConnectionTraffic traffic(pid);
  traffic.rebase();
  if (!traffic.usable()) GTEST_SKIP() << "This machine's kernel tells nothing of its TCP connections.";
  ASSERT_TRUE(child.send(20'000));
  // Taken by the server, and still nothing the server said.
  ASSERT_TRUE(test::eventually([&] {
    const auto count = child_connection(pid);
    return count && count->bytes_acked >= 20'000;
  }));
  EXPECT_EQ(child_connection(pid)->bytes_received, 0u);
  EXPECT_FALSE(traffic.moved());
  EXPECT_FALSE(traffic.far_end());
}

}  // namespace
}  // namespace vantrel::supervisor::restic
