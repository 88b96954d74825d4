#include "game/host/client_connections.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "game/host/host_loop.hpp"
#include "game/host/host_state.hpp"
#include "supervisor/write_all.hpp"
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

// The reader thread with the test in the loop's place: what it posts is read here.
class ClientReader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto channel = supervisor::make_unbounded_channel<HostMessage>();
    receiver.emplace(std::move(channel.receiver));
    auto started = start_client_reader(std::move(channel.sender));
    ASSERT_TRUE(started) << started.error();
    link = std::move(*started);
  }

  // The client's end of a connection handed to the reader under `id`.
  supervisor::unique_fd connect(ClientId id) {
    auto pair = socket_pair();
    link.hand_over(id, std::move(pair.host_side));
    return std::move(pair.client_side);
  }

  // The next post as "<client> <request>" or "<client> gone"; empty when none came.
  std::string next_post(std::chrono::milliseconds wait = test::long_wait) {
    auto received = receiver->receive_until(std::chrono::steady_clock::now() + wait);
    if (received.status != supervisor::ReceiveStatus::item) return {};
    if (auto* request = std::get_if<ClientRequest>(&*received.item)) {
      return fmt::format("{} {}", request->client, request->request.dump());
    }
    if (auto* gone = std::get_if<ClientGone>(&*received.item)) return fmt::format("{} gone", gone->client);
    return "something else";
  }

  static bool send_all(int fd, std::string_view bytes) { return supervisor::socket_write_all(fd, bytes).has_value(); }

  // True when the host's side of the connection closes within the long wait.
  static bool closed(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(test::long_wait).count())) != 1) return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 0;
  }

  std::optional<supervisor::Receiver<HostMessage>> receiver;
  ClientReaderLink link;
};

TEST_F(ClientReader, LinesAreCutWhereverTheReadsFall) {
  auto pair = socket_pair();
  // A descriptor of the host's side kept here, to see what the reader has taken.
  const supervisor::unique_fd watched(::fcntl(pair.host_side.get(), F_DUPFD_CLOEXEC, 3));
  link.hand_over(7, std::move(pair.host_side));
  const int client = pair.client_side.get();

  ASSERT_TRUE(send_all(client, R"({"cmd":)"));
  ASSERT_TRUE(test::eventually([&] {
    int unread = -1;
    return ::ioctl(watched.get(), FIONREAD, &unread) == 0 && unread == 0;
  }));
  // The rest of the line, two more in the same read (one of them not an object), and a
  // last line the end of the stream finishes.
  ASSERT_TRUE(send_all(client, "\"status\"}\n[1]\n{\"a\":1}\n{\"b\":2}"));
  (void)::shutdown(client, SHUT_WR);
  EXPECT_EQ(next_post(), R"(7 {"cmd":"status"})");
  EXPECT_EQ(next_post(), R"(7 {"a":1})");
  EXPECT_EQ(next_post(), R"(7 {"b":2})");
  EXPECT_EQ(next_post(), "7 gone");
}

TEST_F(ClientReader, AClientThatNeverPausesDoesNotHoldUpAnother) {
  auto flooding = connect(1);
  auto asking = connect(2);
  // Numbered lines of 1 KiB, sent one at a time as fast as the socket takes them.
  constexpr std::size_t kLineBytes = 1024;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (std::uint64_t n = 1; !stop.load(); ++n) {
      std::string line = fmt::format(R"({{"n":{},"pad":")", n);
      line.append(kLineBytes - line.size() - 3, 'x').append("\"}\n");
      if (!send_all(flooding.get(), line)) return;
      sent.store(n);
    }
  });
  EXPECT_TRUE(next_post().starts_with(R"(1 {"n":1,)"));

  ASSERT_TRUE(send_all(asking.get(), "{\"cmd\":\"status\"}\n"));
  // Lines begun after the request was in the socket: the flooding client's reads between
  // the request coming and its being read.
  const std::uint64_t begun_after = sent.load() + 1;
  std::size_t read_meanwhile = 0;
  bool answered = false;
  const auto give_up = std::chrono::steady_clock::now() + test::long_wait;
  while (!answered && std::chrono::steady_clock::now() < give_up) {
    auto received = receiver->receive_until(give_up);
    if (received.status != supervisor::ReceiveStatus::item) break;
    const auto* request = std::get_if<ClientRequest>(&*received.item);
    if (request == nullptr) break;
    answered = request->client == 2;
    if (request->client == 1 && request->request.at("n").get<std::uint64_t>() > begun_after) ++read_meanwhile;
  }
  stop.store(true);
  (void)::shutdown(flooding.get(), SHUT_RDWR);
  flood.join();
  EXPECT_TRUE(answered);
  // The reader takes at most 64 KiB of one client at a turn; a request that comes during
  // one turn is read after the next.
  EXPECT_LE(read_meanwhile, 2 * 64 * 1024 / kLineBytes + 2);
}

TEST_F(ClientReader, LettingGoOfTheLinkEndsTheReaderAndClosesEveryClient) {
  auto first = connect(1);
  auto second = connect(2);
  ASSERT_TRUE(send_all(first.get(), "{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(next_post(), R"(1 {"cmd":"status"})");
  link = ClientReaderLink{};
  EXPECT_TRUE(closed(first.get()));
  EXPECT_TRUE(closed(second.get()));
  // The thread has ended: the loop's channel has no sender left.
  EXPECT_EQ(receiver->receive_until(std::chrono::steady_clock::now() + test::long_wait).status,
            supervisor::ReceiveStatus::disconnected);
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

// One thread reads every client: many clients cost the host a writer thread each. The
// count starts once a first client is served, when every thread of the host's start runs;
// the margin leaves room for a short job thread of the host's own.
TEST_F(RealHostClients, TheHostReadsEveryClientOnOneThread) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr std::size_t kClients = 32;
  std::vector<test::HostClient> clients;
  std::size_t first_served = 0;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto client = connect();
    ASSERT_TRUE(client && served(*client)) << "client " << i;
    clients.push_back(std::move(*client));
    if (i == 0) first_served = test::thread_count(host->pid());
  }
  EXPECT_LE(test::thread_count(host->pid()), first_served + (kClients - 1) + 4);
}

// The host runs as a user of its own, so that the limit of tasks counts its threads
// alone; the limit is lowered once two clients are in, so that a third client's writer
// thread cannot start.
TEST_F(RealHostClients, AClientWhoseThreadsCannotStartIsTurnedAwayAndTheHostServesOn) {
  ASSERT_NO_FATAL_FAILURE(start(/*separate_user=*/true));
  std::vector<test::HostClient> clients;
  for (int i = 0; i < 2; ++i) {
    auto client = connect();
    ASSERT_TRUE(client && served(*client));
    clients.push_back(std::move(*client));
  }
  const pid_t pid = host->pid();
  const rlimit tasks = test::process_limit(pid, RLIMIT_NPROC);
  ASSERT_NO_FATAL_FAILURE(test::set_soft_limit(pid, RLIMIT_NPROC, test::thread_count(pid), /*separate_user=*/true));

  auto turned_away = connect();
  ASSERT_TRUE(turned_away);
  EXPECT_TRUE(turned_away->closed_within(test::long_wait));
  EXPECT_TRUE(host->line_with("A client was turned away: no thread could be started for it"));
  EXPECT_TRUE(served(clients.front()));

  ASSERT_NO_FATAL_FAILURE(test::set_soft_limit(pid, RLIMIT_NPROC, tasks.rlim_cur, /*separate_user=*/true));
  EXPECT_TRUE(a_new_client_is_served());
  clients.clear();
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
