#include "supervisor/restic/connection_traffic.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "supervisor/files/write_all.hpp"
#include "supervisor/process/child_command.hpp"
#include "support/child_lines.hpp"
#include "support/loopback_server.hpp"
#include "support/tcp_link.hpp"

namespace vantrel::supervisor::restic {
namespace {

// A server of the test's on 127.0.0.1 that says `greeting` on each connection it takes
// (nothing when empty) and reads whatever comes until it is stopped.
test::LoopbackServer traffic_server(std::string greeting) {
  return test::LoopbackServer(
      [greeting = std::move(greeting)](unique_fd connection, const std::atomic<bool>& stopping) {
        if (!greeting.empty()) (void)socket_write_all(connection.get(), greeting);
        test::drain_until_stopped(connection.get(), stopping);
      });
}

// A child holding one connection to `port`, which sends as many bytes as each line of its
// input says and answers each with "sent".
struct TalkingChild {
  explicit TalkingChild(std::uint16_t port) {
    ChildCommand command;
    command.program = "bash";
    command.args = {"-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}; echo ready; while read -r n; do head -c \"$n\" "
                                      "/dev/zero 2>/dev/null >&3; echo sent; done",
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

  [[nodiscard]] bool send(std::size_t bytes) { return begin_sending(bytes) && lines->next() == "sent"; }
  // Asks for the bytes without waiting for them to go.
  [[nodiscard]] bool begin_sending(std::size_t bytes) {
    return write_all(process.stdin_pipe.get(), fmt::format("{}\n", bytes));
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

// What came from the far end counts; what it acknowledged counts only when it took it at its
// own pace, bytes waiting for it all the while. A proxy that takes everything at once has
// acknowledged what the server beyond it may never get.
TEST(ConnectionTraffic, CountsWhatCameFromTheFarEndAndWhatItTookAtItsOwnPace) {
  test::LoopbackServer server = traffic_server("hello\n");
  constexpr std::size_t kSent = 400'000;
  struct Case {
    std::string name;
    test::TcpLinkOptions link;
    bool taken_counts;
  };
  const Case cases[] = {
      {"a link that carries 200 kB/s", {.upload_rate = 200'000}, true},
      {"a proxy that takes everything at once and carries 200 kB/s",
       {.upload_rate = 200'000, .absorb_upload = true},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TcpLink link(server.port(), c.link);
    TalkingChild child(link.port());
    ASSERT_EQ(child.lines->next(), "ready");
    const pid_t pid = child.process.handle->pid();
    ConnectionTraffic traffic(pid);
    // The greeting counts at the look that first sees it.
    TrafficMoved greeted;
    ASSERT_TRUE(test::eventually([&] {
      greeted = traffic.moved();
      return greeted.received || !traffic.usable();
    })) << "no connection of the child's was seen";
    if (!traffic.usable()) GTEST_SKIP() << "This machine's kernel tells nothing of its TCP connections.";
    EXPECT_EQ(greeted.bytes, 6u);
    EXPECT_TRUE(greeted.held);
    const TcpFarEnd expected{AF_INET, {127, 0, 0, 1}, link.port()};
    EXPECT_EQ(*traffic.far_end(), expected);
    const auto still = traffic.moved();
    EXPECT_EQ(still.bytes, 0u);
    EXPECT_FALSE(still.received);
    EXPECT_FALSE(still.waiting);
    // The child never reads what the server said.
    EXPECT_TRUE(still.unread);

    ASSERT_TRUE(child.begin_sending(kSent));
    std::uint64_t counted = 0;
    ASSERT_TRUE(test::eventually([&] {
      counted += traffic.moved().bytes;
      const auto count = child_connection(pid);
      return count && count->bytes_acked >= kSent && link.uploaded() >= kSent;
    }));
    counted += traffic.moved().bytes;
    if (c.taken_counts) {
      // All but what went between the first look and the one before it.
      EXPECT_GE(counted, kSent / 2);
      EXPECT_LE(counted, kSent);
    } else {
      EXPECT_EQ(counted, 0u);
    }
    EXPECT_EQ(child.lines->next(), "sent");

    // What moved before a new start is not counted.
    ASSERT_TRUE(child.send(20'000));
    ASSERT_TRUE(test::eventually([&] {
      const auto count = child_connection(pid);
      return count && count->bytes_acked >= kSent + 20'000 && count->unacked == 0;
    }));
    traffic.rebase();
    EXPECT_EQ(traffic.moved().bytes, 0u);
  }
}

// A server that greets, then takes nothing more: what the child sends piles up unacknowledged,
// and the connection waits on the server.
TEST(ConnectionTraffic, AConnectionWhoseServerTakesNothingWaitsOnIt) {
  // Stopped before the child is waited for: the child's sending ends with the connection.
  std::optional<test::LoopbackServer> server;
  server.emplace([](unique_fd connection, const std::atomic<bool>& stopping) {
    (void)socket_write_all(connection.get(), "hello\n");
    while (!stopping.load()) {
      pollfd closed{connection.get(), POLLRDHUP, 0};
      if (::poll(&closed, 1, 50) != 0) break;
    }
  });
  TalkingChild child(server->port());
  ASSERT_EQ(child.lines->next(), "ready");
  ConnectionTraffic traffic(child.process.handle->pid());
  ASSERT_TRUE(test::eventually([&] {
    traffic.rebase();
    return traffic.far_end().has_value();
  })) << "no connection of the child's was seen";
  if (!traffic.usable()) GTEST_SKIP() << "This machine's kernel tells nothing of its TCP connections.";
  EXPECT_FALSE(traffic.moved().waiting);
  // More than the kernel buffers on both sides of a loopback connection.
  ASSERT_TRUE(child.begin_sending(64 * 1024 * 1024));
  EXPECT_TRUE(test::eventually([&] { return traffic.moved().waiting; }));
  server.reset();
}

// What a proxy took at once may still be on its way, however the server beyond it answers
// later: an answer shows that the server reads, not how much it has read. Only once the
// client sends more after the server's answer is what it sent before taken for read (the
// next request follows the answer to the last; HTTP/2 sends into the room the server gave
// back as it read); what it sends then is on its way in its place, and what it sends without
// an answer adds to that.
TEST(ConnectionTraffic, WhatANearerEndTookIsTakenForReadOnlyOnceMoreIsSentAfterAnAnswer) {
  std::atomic<int> answers_due{0};
  std::atomic<int> answered{0};
  test::LoopbackServer server([&](unique_fd connection, const std::atomic<bool>& stopping) {
    (void)socket_write_all(connection.get(), "hello\n");
    char bytes[16 * 1024];
    while (!stopping.load()) {
      pollfd readable{connection.get(), POLLIN, 0};
      if (::poll(&readable, 1, 20) > 0 && ::recv(connection.get(), bytes, sizeof bytes, 0) <= 0) return;
      for (; answers_due.load() > 0; --answers_due) {
        (void)socket_write_all(connection.get(), "ok\n");
        ++answered;
      }
    }
  });
  test::TcpLink proxy(server.port(), {.upload_rate = 50'000, .absorb_upload = true});
  TalkingChild child(proxy.port());
  ASSERT_EQ(child.lines->next(), "ready");
  const pid_t pid = child.process.handle->pid();
  ConnectionTraffic traffic(pid);
  std::uint64_t taken = 0;
  TrafficMoved last;
  const auto look = [&] {
    last = traffic.moved();
    taken += last.taken;
    return last;
  };
  ASSERT_TRUE(test::eventually([&] { return look().received || !traffic.usable(); }))
      << "no connection of the child's was seen";
  if (!traffic.usable()) GTEST_SKIP() << "This machine's kernel tells nothing of its TCP connections.";
  EXPECT_EQ(last.unconfirmed, taken);
  // Until the child's connection has had `acked` bytes taken and `received` answered.
  const auto counted = [&](std::uint64_t acked, std::uint64_t received) {
    return test::eventually([&] {
      const auto count = child_connection(pid);
      return count && count->bytes_acked >= acked && count->bytes_received >= received;
    });
  };
  const auto acked_now = [&] { return child_connection(pid)->bytes_acked; };
  const auto received_now = [&] { return child_connection(pid)->bytes_received; };

  // Taken at once, without an answer: all of it may be on its way.
  std::uint64_t before = acked_now();
  ASSERT_TRUE(child.send(100'000));
  ASSERT_TRUE(counted(before + 100'000, 0));
  (void)look();
  const std::uint64_t burst = last.unconfirmed;
  EXPECT_EQ(burst, taken);
  EXPECT_GE(burst, 100'000u);

  // An answer alone confirms nothing of how much arrived. What was received is read before the
  // answer is asked for, which may come back at once.
  std::uint64_t received_before = received_now();
  answers_due = 1;
  ASSERT_TRUE(counted(0, received_before + 3));
  EXPECT_TRUE(look().received);
  EXPECT_EQ(last.unconfirmed, burst);

  // More sent after the answer: what came before is taken for read, and what is sent now is
  // on its way in its place.
  before = acked_now();
  ASSERT_TRUE(child.send(20'000));
  ASSERT_TRUE(counted(before + 20'000, 0));
  (void)look();
  EXPECT_EQ(last.taken, 20'000u);
  EXPECT_EQ(last.unconfirmed, 20'000u);

  // Sent again without an answer: it adds.
  before = acked_now();
  ASSERT_TRUE(child.send(150'000));
  ASSERT_TRUE(counted(before + 150'000, 0));
  EXPECT_FALSE(look().received);
  EXPECT_EQ(last.unconfirmed, 170'000u);

  // An answer and more sent at the same look: the same.
  before = acked_now();
  received_before = received_now();
  ASSERT_TRUE(child.send(30'000));
  answers_due = 1;
  ASSERT_TRUE(counted(before + 30'000, received_before + 3));
  EXPECT_TRUE(look().received);
  EXPECT_EQ(last.unconfirmed, 30'000u);
}

TEST(ConnectionTraffic, AConnectionTheServerNeverAnsweredOnIsNoTraffic) {
  test::LoopbackServer server = traffic_server("");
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
  EXPECT_EQ(traffic.moved().bytes, 0u);
  EXPECT_FALSE(traffic.far_end());
}

TEST(ConnectionTraffic, TheFarEndIsReadFromGoErrorsThatNameIt) {
  const TcpFarEnd v4{AF_INET, {127, 0, 0, 1}, 18432};
  const TcpFarEnd v6{AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8000};
  const std::pair<std::string_view, std::optional<TcpFarEnd>> cases[] = {
      {R"(Head "https://:***@127.0.0.1:18432/r1/config": dial tcp 127.0.0.1:18432: connect: connection refused)", v4},
      {R"(Post "https://:***@h/r/data/0a": read tcp 127.0.0.1:41834->127.0.0.1:18432: read: connection reset by peer)",
       v4},
      {R"(Post "https://:***@h/r/data/0a": write tcp [::1]:41834->[::1]:8000: write: broken pipe)", v6},
      {"dial tcp6 [::1]:8000: i/o timeout", v6},
      {R"(Head "https://:***@x/config": dial tcp: lookup x: no such host)", std::nullopt},
      {"unexpected HTTP response (503): 503 Service Unavailable", std::nullopt},
      {"dial tcp 127.0.0.1:0: connect: connection refused", std::nullopt},
      {"dial tcp backups.example:443: connect: connection refused", std::nullopt},
  };
  for (const auto& [error, far_end] : cases) EXPECT_EQ(far_end_named_in(error), far_end) << error;
}

std::vector<std::byte> traffic_message(std::uint16_t type, std::uint32_t sequence, const void* payload,
                                       std::size_t size) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + size);
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  std::vector<std::byte> bytes(NLMSG_ALIGN(header.nlmsg_len));
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
  return bytes;
}

// The kernel's message for one connection to 127.0.0.1:`port`, with a tcp_info of
// `info_size` bytes whose two counts are `acked` and `received` where they fit.
std::vector<std::byte> connection_message(std::uint32_t sequence, std::uint32_t inode, std::uint16_t port,
                                          std::uint64_t acked, std::uint64_t received, std::size_t info_size = 232) {
  inet_diag_msg diag{};
  diag.idiag_family = AF_INET;
  diag.idiag_state = 1;  // established
  diag.idiag_inode = inode;
  diag.id.idiag_dport = htons(port);
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  std::memcpy(diag.id.idiag_dst, loopback, 4);
  std::vector<std::byte> info(info_size);
  if (info_size >= 136) {
    std::memcpy(info.data() + 120, &acked, 8);
    std::memcpy(info.data() + 128, &received, 8);
  }
  rtattr attribute{};
  attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(info_size));
  attribute.rta_type = INET_DIAG_INFO;
  std::vector<std::byte> payload(NLMSG_ALIGN(sizeof diag) + RTA_ALIGN(attribute.rta_len));
  std::memcpy(payload.data(), &diag, sizeof diag);
  std::memcpy(payload.data() + NLMSG_ALIGN(sizeof diag), &attribute, sizeof attribute);
  std::memcpy(payload.data() + NLMSG_ALIGN(sizeof diag) + RTA_LENGTH(0), info.data(), info.size());
  return traffic_message(SOCK_DIAG_BY_FAMILY, sequence, payload.data(), payload.size());
}

std::vector<std::byte> traffic_joined(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

TEST(ConnectionTraffic, AnswersOfTheKernelThatAreRefusedCutShortOrOfOtherConnectionsTellNothing) {
  const int done = 0;
  nlmsgerr error{};
  error.error = -EPERM;
  const std::vector<std::uint64_t> inodes = {42, 43};
  const auto ours = connection_message(7, 42, 443, 1000, 200);
  auto cut_attribute = ours;
  {
    // The attribute claims more than the message holds.
    rtattr attribute{};
    std::memcpy(&attribute, cut_attribute.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg)), sizeof attribute);
    attribute.rta_len = static_cast<unsigned short>(attribute.rta_len + 64);
    std::memcpy(cut_attribute.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg)), &attribute, sizeof attribute);
  }
  struct Case {
    const char* what;
    std::vector<std::byte> datagram;
    std::expected<bool, int> outcome;
    std::vector<std::uint64_t> acked;  // of the connections taken, in order
  };
  const std::vector<Case> cases{
      {"ours, another's and the end",
       traffic_joined({ours, connection_message(7, 99, 443, 5, 5), connection_message(7, 43, 443, 7, 0),
                       traffic_message(NLMSG_DONE, 7, &done, 4)}),
       true,
       {1000, 7}},
      {"a kernel whose tcp_info stops before the counts", connection_message(7, 42, 443, 1000, 200, 104), false, {0}},
      {"an error answer", traffic_message(NLMSG_ERROR, 7, &error, sizeof error), std::unexpected(EPERM), {}},
      {"an attribute cut short", cut_attribute, std::unexpected(EBADMSG), {}},
      {"a message cut short", std::vector<std::byte>(ours.begin(), ours.begin() + 40), std::unexpected(EBADMSG), {}},
      {"an answer to another request", connection_message(8, 42, 443, 1, 1), std::unexpected(EBADMSG), {}},
  };
  for (const auto& c : cases) {
    std::vector<TcpConnectionCount> counts;
    EXPECT_EQ(take_connection_datagram(c.datagram, 7, inodes, counts), c.outcome) << c.what;
    std::vector<std::uint64_t> acked;
    for (const auto& count : counts) acked.push_back(count.bytes_acked);
    EXPECT_EQ(acked, c.acked) << c.what;
  }
  std::vector<TcpConnectionCount> counts;
  ASSERT_EQ(take_connection_datagram(ours, 7, inodes, counts), false);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].inode, 42u);
  EXPECT_EQ(counts[0].bytes_received, 200u);
  EXPECT_EQ(counts[0].far_end, (TcpFarEnd{AF_INET, {127, 0, 0, 1}, 443}));
}

}  // namespace
}  // namespace vantrel::supervisor::restic
