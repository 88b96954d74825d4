#include "game/host/client_connections.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "game/host/host_loop.hpp"
#include "game/host/host_state.hpp"
#include "support/child_lines.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

struct SocketPair {
  supervisor::unique_fd host_side;
  supervisor::unique_fd client_side;
};

SocketPair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {supervisor::unique_fd(fds[0]), supervisor::unique_fd(fds[1])};
}

// The loop's state without the loop: messages are dispatched by the test itself.
struct LoopWithoutThread {
  supervisor::Channel<HostMessage> channel = supervisor::make_unbounded_channel<HostMessage>();
  HostState state;
  LoopWithoutThread() { state.sender = channel.sender; }
  ~LoopWithoutThread() {
    // The writers end once their queues close and their sockets go.
    for (auto& [id, client] : state.clients) {
      client.queue.reset();
      (void)::shutdown(client.socket.get(), SHUT_RDWR);
    }
  }
};

TEST(ClientConnections, ClientIdsCountUpAndAreNeverReused) {
  LoopWithoutThread loop;
  std::vector<SocketPair> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(socket_pair());
    dispatch_host_message(loop.state, NewClient{std::move(peers.back().host_side)});
  }
  dispatch_host_message(loop.state, ClientGone{2});
  peers.push_back(socket_pair());
  dispatch_host_message(loop.state, NewClient{std::move(peers.back().host_side)});
  std::vector<ClientId> ids;
  for (const auto& [id, client] : loop.state.clients) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<ClientId>{1, 3, 4}));
  EXPECT_FALSE(loop.state.idle_mark);
}

TEST(ClientConnections, AClientThatStopsReadingMissesConsoleLinesButNotOtherEvents) {
  LoopWithoutThread loop;
  auto stalled = socket_pair();
  auto reading = socket_pair();
  dispatch_host_message(loop.state, NewClient{std::move(stalled.host_side)});
  dispatch_host_message(loop.state, NewClient{std::move(reading.host_side)});

  // The reading client reads on a thread of its own, counting console lines.
  std::atomic<int> read_by_reader{0};
  std::thread reader([&] {
    test::LineReader lines(reading.client_side.get());
    while (auto line = lines.next()) {
      if (line->find("device-unlinked") != std::string::npos) return;
      ++read_by_reader;
    }
  });

  constexpr int kConsoleLines = 50'000;
  const std::string text(100, 'x');
  const auto& reading_client = loop.state.clients.at(2);
  for (int i = 0; i < kConsoleLines; ++i) {
    // A reading client keeps up; the producer waits for it rather than outrunning it.
    while (reading_client.pending->load() > 10'000) std::this_thread::yield();
    dispatch_host_message(loop.state, Broadcast{Value{{"event", "server-log"}, {"serverId", "s"}, {"line", text}}});
  }
  dispatch_host_message(loop.state, Broadcast{Value{{"event", "device-unlinked"}}});
  reader.join();
  EXPECT_EQ(read_by_reader.load(), kConsoleLines);

  // Now the stalled client reads what it was given.
  int console_lines = 0;
  bool unlinked = false;
  test::LineReader lines(stalled.client_side.get());
  while (auto line = lines.next(std::chrono::seconds(5))) {
    if (line->find("device-unlinked") != std::string::npos) {
      unlinked = true;
      break;
    }
    ++console_lines;
  }
  EXPECT_TRUE(unlinked);
  // 20,000 waited in its queue; what its writer had already taken (a socket buffer and
  // one batch) comes on top.
  EXPECT_GE(console_lines, 20'000);
  EXPECT_LT(console_lines, 30'000);
}

TEST(ClientConnections, EventsForOneClientReachOnlyIt) {
  LoopWithoutThread loop;
  auto first = socket_pair();
  auto second = socket_pair();
  dispatch_host_message(loop.state, NewClient{std::move(first.host_side)});
  dispatch_host_message(loop.state, NewClient{std::move(second.host_side)});
  dispatch_host_message(loop.state, ClientReply{Value{{"event", "status"}}, 2});
  dispatch_host_message(loop.state, ClientEvent{1, core::json::Box(Value{{"b", 1}, {"a", 2}})});
  dispatch_host_message(loop.state, ClientReply{Value{{"event", "lost"}}, 9});
  test::LineReader one(first.client_side.get());
  test::LineReader two(second.client_side.get());
  EXPECT_EQ(one.next(), R"({"a":2,"b":1})");
  EXPECT_EQ(two.next(), R"({"event":"status"})");
  EXPECT_EQ(two.next(std::chrono::milliseconds(50)), std::nullopt);
}

}  // namespace
}  // namespace vantrel::game::host
