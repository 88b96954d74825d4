#include "game/host/client_connections.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "game/host/host_loop.hpp"
#include "game/host/host_state.hpp"
#include "support/child_lines.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/process_limits.hpp"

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

// A real host started as a desktop session starts programs: with 1,024 open files at most
// until it raises the limit itself.
class RealHostClients : public ::testing::Test {
 protected:
  void start(bool separate_user = false) {
    auto command = test::HostProcess::command(folder());
    test::limit_open_files(command, 1024);
    if (separate_user) {
      ASSERT_EQ(::chown(dir.path().c_str(), test::separate_user_id(), test::separate_user_id()), 0);
      test::run_as_separate_user(command, test::separate_user_id());
    }
    host.emplace(test::HostProcess::start_command(std::move(command)));
    ASSERT_TRUE(host->wait_listening()) << fmt::format("{}", fmt::join(host->lines(), "\n"));
  }

  [[nodiscard]] std::filesystem::path folder() const { return dir / "h"; }

  [[nodiscard]] std::optional<test::HostClient> connect() { return test::HostClient::connect(folder() / "host.sock"); }

  // A client that the host serves: its status request is answered.
  [[nodiscard]] static bool served(test::HostClient& client) {
    return client.send(R"({"cmd":"status"})") && client.event_of("status").has_value();
  }

  // Connects until a client is served (one that was turned away leaves room for the
  // next only once the host has seen it go), or the wait runs out.
  [[nodiscard]] bool a_new_client_is_served() {
    return test::eventually([&] {
      auto client = connect();
      return client && served(*client);
    });
  }

  test::TempDir dir;
  std::optional<test::HostProcess> host;
};

TEST_F(RealHostClients, TheClientPastTheLimitIsToldTheHostIsBusy) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<test::HostClient> clients;
  for (std::size_t i = 0; i < kMostClients; ++i) {
    auto client = connect();
    ASSERT_TRUE(client && served(*client)) << "client " << i;
    clients.push_back(std::move(*client));
  }

  auto turned_away = connect();
  ASSERT_TRUE(turned_away);
  EXPECT_EQ(turned_away->next_event(), (Value{{"event", "error"},
                                              {"code", "busy"},
                                              {"message", "Too many clients are connected to the Vantrel host."}}));
  EXPECT_TRUE(turned_away->closed_within(test::long_wait));
  EXPECT_TRUE(served(clients.front()));

  clients.erase(clients.begin() + 1);
  EXPECT_TRUE(a_new_client_is_served());
}

// The host runs as a user of its own, so that the limit of tasks counts its threads
// alone; the limit is lowered once two clients are in, so that a third client's writer
// thread, or its reader thread, cannot start.
TEST_F(RealHostClients, AClientWhoseThreadsCannotStartIsTurnedAwayAndTheHostServesOn) {
  struct Case {
    const char* name;
    std::size_t threads_left;
  };
  for (const Case& c : {Case{"writer", 0}, Case{"reader", 1}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(/*separate_user=*/true));
    std::vector<test::HostClient> clients;
    for (int i = 0; i < 2; ++i) {
      auto client = connect();
      ASSERT_TRUE(client && served(*client));
      clients.push_back(std::move(*client));
    }
    const pid_t pid = host->pid();
    const rlimit tasks = test::process_limit(pid, RLIMIT_NPROC);
    ASSERT_NO_FATAL_FAILURE(
        test::set_soft_limit(pid, RLIMIT_NPROC, test::thread_count(pid) + c.threads_left, /*separate_user=*/true));

    auto turned_away = connect();
    ASSERT_TRUE(turned_away);
    EXPECT_TRUE(turned_away->closed_within(test::long_wait));
    EXPECT_TRUE(host->line_with("A client was turned away: no thread could be started for it"));
    EXPECT_TRUE(served(clients.front()));

    ASSERT_NO_FATAL_FAILURE(test::set_soft_limit(pid, RLIMIT_NPROC, tasks.rlim_cur, /*separate_user=*/true));
    EXPECT_TRUE(a_new_client_is_served());
    clients.clear();
    host.reset();
  }
}

// Out of descriptors, the host turns away the connections it cannot take instead of
// leaving them waiting, and takes the next once it has descriptors again. (The accept
// that waits as the limit comes down has its descriptor already: the first connection
// fails later, for want of the reader's and writer's; the second finds no descriptor.)
// A real shortage leaves no free number below the limit, so the gaps the host's start
// left are filled with clients (the host takes the lowest free numbers) before the
// limit comes down to the lowest free one; the one gap left is the number the waiting
// accept holds unseen.
TEST_F(RealHostClients, RunningOutOfDescriptorsTurnsNewConnectionsAway) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto first = connect();
  ASSERT_TRUE(first && served(*first));
  const pid_t pid = host->pid();
  std::vector<test::HostClient> fillers;
  while (test::descriptor_gaps(pid) > 1) {
    ASSERT_LT(fillers.size(), 16u) << "the host's descriptors keep a gap";
    auto filler = connect();
    ASSERT_TRUE(filler && served(*filler));
    fillers.push_back(std::move(*filler));
  }
  const rlimit files = test::process_limit(pid, RLIMIT_NOFILE);
  ASSERT_NO_FATAL_FAILURE(
      test::set_soft_limit(pid, RLIMIT_NOFILE, static_cast<rlim_t>(test::lowest_free_descriptor(pid))));

  for (int i = 0; i < 2; ++i) {
    auto turned_away = connect();
    ASSERT_TRUE(turned_away);
    EXPECT_TRUE(turned_away->closed_within(test::long_wait)) << "connection " << i;
  }
  EXPECT_TRUE(host->line_with("A connection failed on its way in: Too many open files"));
  EXPECT_TRUE(served(*first));

  ASSERT_NO_FATAL_FAILURE(test::set_soft_limit(pid, RLIMIT_NOFILE, files.rlim_cur));
  EXPECT_TRUE(a_new_client_is_served());
}

}  // namespace
}  // namespace vantrel::game::host
