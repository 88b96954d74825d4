#include "game/host/clients/connections.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/json/parse.hpp"
#include "game/host/loop.hpp"
#include "game/host/state.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_all.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/host_client.hpp"
#include "support/host_in_process.hpp"
#include "support/host_process.hpp"
#include "support/measured_memory.hpp"
#include "support/process_limits.hpp"
#include "support/server_job_harness.hpp"
#include "support/socket_pair.hpp"
#include "support/thread_list.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

using test::socket_pair;
using test::SocketPair;

// The loop's state without the loop: messages are dispatched by the test itself.
struct LoopWithoutThread {
  supervisor::Channel<HostMessage> channel = supervisor::make_unbounded_channel<HostMessage>();
  HostState state;
  LoopWithoutThread() { state.sender = channel.sender; }
  ~LoopWithoutThread() {
    // The writers end once their outboxes close and their sockets go.
    for (auto& [id, client] : state.clients) {
      client.outbox->close();
      (void)::shutdown(client.socket.get(), SHUT_RDWR);
    }
    for (auto& client : state.departing_clients) (void)::shutdown(client.socket.get(), SHUT_RDWR);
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

// How many console lines of its server a line tells a client it missed; nothing for any
// other line.
std::optional<std::uint64_t> missed_lines(const Value& event) {
  if (!event.is_object() || event.value("event", "") != "server-log" || event.value("stream", "") != "host") {
    return std::nullopt;
  }
  static const std::regex kNotice(R"(\[Vantrel\] ([0-9,]+) console lines? (?:were|was) not shown here\.)");
  const std::string line = event.value("line", "");
  std::smatch match;
  if (!std::regex_match(line, match, kNotice)) return std::nullopt;
  std::string digits = match[1];
  std::erase(digits, ',');
  return std::stoull(digits);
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
    while (reading_client.outbox->waiting() > 10'000) std::this_thread::yield();
    dispatch_host_message(loop.state, Broadcast{Value{{"event", "server-log"}, {"serverId", "s"}, {"line", text}}});
  }
  dispatch_host_message(loop.state, Broadcast{Value{{"event", "device-unlinked"}}});
  reader.join();
  EXPECT_EQ(read_by_reader.load(), kConsoleLines);

  // Now the stalled client reads what it was given, and is told how many it missed.
  int console_lines = 0;
  std::uint64_t missed = 0;
  bool unlinked = false;
  test::LineReader lines(stalled.client_side.get());
  while (auto line = lines.next(std::chrono::seconds(5))) {
    if (line->find("device-unlinked") != std::string::npos) {
      unlinked = true;
      break;
    }
    if (const auto told = missed_lines(Value::parse(*line))) {
      missed += *told;
    } else {
      ++console_lines;
    }
  }
  EXPECT_TRUE(unlinked);
  // 20,000 waited in its queue; what its writer had already taken (a socket buffer and
  // one batch) comes on top.
  EXPECT_GE(console_lines, 20'000);
  EXPECT_LT(console_lines, 30'000);
  EXPECT_EQ(console_lines + missed, static_cast<std::uint64_t>(kConsoleLines));
}

// Console lines of 16 KB, numbered from 1, as a busy server prints them.
Value console_line_event(int n) {
  std::string line = fmt::format("line {} ", n);
  line.resize(16 * 1024 - 1, '.');
  return Value{{"event", "server-log"}, {"serverId", "s"}, {"stream", "stdout"}, {"line", std::move(line)}};
}

// The socket buffer of `fd` in bytes, as the kernel counts it.
std::size_t send_buffer(int fd) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &size), 0);
  return static_cast<std::size_t>(bytes);
}

// Console lines kept for a client that does not read them stay within the host's limit
// of bytes, the oldest dropped first: when it reads at last, it gets what its socket and
// its writer already held, then the newest lines, then the events that came after them.
TEST(ClientConnections, ConsoleLinesKeptForAClientStayWithinTheHostsLimitOldestFirst) {
  LoopWithoutThread loop;
  auto stalled = socket_pair();
  dispatch_host_message(loop.state, NewClient{std::move(stalled.host_side)});
  constexpr int kLines = 2'000;
  std::uint64_t most_kept = 0;
  for (int n = 1; n <= kLines; ++n) {
    dispatch_host_message(loop.state, Broadcast{console_line_event(n)});
    most_kept = std::max(most_kept, loop.state.console_backlog.bytes());
  }
  dispatch_host_message(loop.state, Broadcast{Value{{"event", "device-unlinked"}}});
  // A line counts until its last holder lets go; the writer holds a batch for a moment.
  EXPECT_LE(most_kept, kConsoleBacklogBytes + 256 * 1024);

  std::vector<int> numbers;
  std::uint64_t missed = 0;
  bool unlinked = false;
  test::LineReader lines(stalled.client_side.get());
  while (auto line = lines.next()) {
    if (line->find("device-unlinked") != std::string::npos) {
      unlinked = true;
      break;
    }
    const Value event = Value::parse(*line);
    if (const auto told = missed_lines(event)) {
      missed += *told;
      continue;
    }
    numbers.push_back(std::stoi(event.at("line").get<std::string>().substr(5)));
  }
  EXPECT_TRUE(unlinked);
  // It is told of every line dropped for it.
  EXPECT_EQ(numbers.size() + missed, static_cast<std::size_t>(kLines));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // The outbox within the limit; the writer's batch and the socket's buffer on top.
  const std::size_t line_bytes = event_line(console_line_event(1))->size();
  EXPECT_LE(numbers.size() * line_bytes,
            kConsoleBacklogBytes + 256 * 1024 + send_buffer(loop.state.clients.at(1).socket.get()) + line_bytes);
}

// A client with 20,000 lines waiting misses its oldest console lines, not the newest:
// when it reads at last it gets what its socket and its writer already held, then the
// newest 20,000 lines and the events after them, with nothing missed in between.
TEST(ClientConnections, AClientFarBehindMissesItsOldestConsoleLines) {
  LoopWithoutThread loop;
  auto stalled = socket_pair();
  dispatch_host_message(loop.state, NewClient{std::move(stalled.host_side)});
  constexpr int kLines = 50'000;
  for (int n = 1; n <= kLines; ++n) {
    dispatch_host_message(loop.state, Broadcast{Value{{"event", "server-log"},
                                                      {"serverId", "s"},
                                                      {"stream", "stdout"},
                                                      {"line", fmt::format("line {} {}", n, std::string(100, 'x'))}}});
  }
  dispatch_host_message(loop.state, Broadcast{Value{{"event", "device-unlinked"}}});

  std::vector<int> numbers;
  std::uint64_t missed = 0;
  bool unlinked = false;
  test::LineReader lines(stalled.client_side.get());
  while (auto line = lines.next()) {
    if (line->find("device-unlinked") != std::string::npos) {
      unlinked = true;
      break;
    }
    const Value event = Value::parse(*line);
    std::string text = event.at("line").get<std::string>();
    if (event.value("stream", "") == "host") {
      // The line that says how many it missed.
      text = text.substr(std::string_view("[Vantrel] ").size());
      std::erase(text, ',');
      missed += std::stoull(text);
      continue;
    }
    numbers.push_back(std::stoi(text.substr(5)));
  }
  EXPECT_TRUE(unlinked);
  EXPECT_EQ(numbers.size() + missed, static_cast<std::size_t>(kLines));
  ASSERT_GE(numbers.size(), static_cast<std::size_t>(kConsoleLineBacklog));
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // The newest run is whole, and it is as long as the lines the client may have waiting.
  std::size_t run = 1;
  while (run < numbers.size() && numbers[numbers.size() - run - 1] == numbers[numbers.size() - run] - 1) ++run;
  EXPECT_EQ(numbers.back(), kLines);
  EXPECT_GE(run, kConsoleLineBacklog - 1);
}

// Console lines, which a client may miss, do not hold its requests back however many
// wait for it: a client that follows a console faster than it reads is still read, and
// its requests reach the loop.
TEST(ClientConnections, ConsoleLinesWaitingForAClientDoNotHoldItsRequests) {
  LoopWithoutThread loop;
  auto reader = start_client_reader(loop.channel.sender);
  ASSERT_TRUE(reader) << reader.error();
  loop.state.client_reader = std::move(*reader);
  auto following = socket_pair();
  dispatch_host_message(loop.state, NewClient{std::move(following.host_side)});
  // Several times what holds a client back when it is its own answers that wait.
  for (std::uint64_t sent = 0; sent < 4 * kMostUnsentBytes;) {
    const Value event = console_line_event(static_cast<int>(sent));
    sent += event_line(event)->size();
    dispatch_host_message(loop.state, Broadcast{event});
  }
  ASSERT_TRUE(supervisor::socket_write_all(following.client_side.get(), "{\"cmd\":\"status\"}\n"));
  const auto give_up = std::chrono::steady_clock::now() + test::long_wait;
  bool posted = false;
  while (!posted) {
    auto received = loop.channel.receiver.receive_until(give_up);
    if (received.status != supervisor::ReceiveStatus::item) break;
    const auto* request = std::get_if<ClientRequest>(&*received.item);
    posted = request != nullptr && request->client == 1 && request->request == Value{{"cmd", "status"}};
  }
  EXPECT_TRUE(posted) << "the client's request was not read";
}

// Whether a thread of this process waits in poll.
bool waits_in_poll(pid_t thread) {
  const auto text = supervisor::read_whole_file(fmt::format("/proc/self/task/{}/syscall", thread));
  if (!text || text->starts_with("running")) return false;
  const long call = std::strtol(text->c_str(), nullptr, 10);
  return call == SYS_poll || call == SYS_ppoll;
}

// How many times a thread of this process has gone to sleep.
std::uint64_t times_asleep(pid_t thread) {
  const auto text = supervisor::read_whole_file(fmt::format("/proc/self/task/{}/status", thread));
  constexpr std::string_view kField = "\nvoluntary_ctxt_switches:";
  const auto at = text ? text->find(kField) : std::string::npos;
  return at == std::string::npos ? 0 : std::strtoull(text->c_str() + at + kField.size(), nullptr, 10);
}

// A writer that waits for a client that reads nothing sleeps until the socket wakes it;
// nothing looks at the client again while it sleeps. A line that then takes the client
// past the soft bound, once it has read nothing for that long, closes it at once.
TEST(ClientConnections, AClientThatReadsNothingIsClosedOnceALineTakesItPastTheSoftBoundLater) {
  LoopWithoutThread loop;
  const auto threads_before = test::listed_threads(::getpid());
  auto silent = socket_pair();
  dispatch_host_message(loop.state, NewClient{std::move(silent.host_side)});
  pid_t writer = 0;
  for (const auto& thread : test::listed_threads(::getpid())) {
    if (std::find(threads_before.begin(), threads_before.end(), thread) == threads_before.end()) writer = thread.tid;
  }
  ASSERT_NE(writer, 0);

  // More than its socket takes, less than the soft bound: the writer waits on the socket.
  const auto answer = [](std::size_t bytes) {
    return Value{{"event", "console-response"}, {"serverId", "s"}, {"response", std::string(bytes, 'x')}};
  };
  dispatch_host_message(loop.state, ClientReply{answer(1'000'000), 1});
  ASSERT_TRUE(test::eventually([&] { return waits_in_poll(writer); }));
  // It wakes when the client has read nothing for so long, finds it within the soft bound,
  // and sleeps on; nothing wakes it before.
  const std::uint64_t asleep = times_asleep(writer);
  ASSERT_TRUE(test::eventually([&] { return times_asleep(writer) > asleep && waits_in_poll(writer); },
                               test::long_wait + kClientReadPatience));
  ASSERT_TRUE(loop.state.clients.contains(1)) << "a client within the soft bound is kept however long it waits";

  dispatch_host_message(loop.state, ClientReply{answer(kClientSoftBound), 1});
  EXPECT_FALSE(loop.state.clients.contains(1));
  char sink[64 * 1024];
  ssize_t got = 0;
  while ((got = ::read(silent.client_side.get(), sink, sizeof sink)) > 0) {
  }
  EXPECT_EQ(got, 0) << "the client's connection ends";
}

// A line waiting for a client is counted by its length, so it holds no more memory than
// that: none of the room its text took while it was written out.
TEST(ClientConnections, AnEventLineHoldsNoMoreMemoryThanItsLength) {
  for (const std::size_t text_bytes : {100u, 5'000u, 16'384u}) {
    SCOPED_TRACE(text_bytes);
    const OutgoingLine line = event_line(Value{
        {"event", "server-log"}, {"serverId", "s1"}, {"stream", "stdout"}, {"line", std::string(text_bytes, 'x')}});
    EXPECT_EQ(line->capacity(), line->size());
  }
}

// Once a client that never read its console lines has gone, the host keeps none of them.
TEST(ClientConnections, ConsoleLinesKeptForAClientGoWhenItLeaves) {
  LoopWithoutThread loop;
  auto stalled = socket_pair();
  dispatch_host_message(loop.state, NewClient{std::move(stalled.host_side)});
  for (int n = 1; n <= 1'000; ++n) dispatch_host_message(loop.state, Broadcast{console_line_event(n)});
  EXPECT_GT(loop.state.console_backlog.bytes(), 0u);
  stalled.client_side.reset();
  dispatch_host_message(loop.state, ClientGone{1});
  EXPECT_TRUE(test::eventually([&] { return loop.state.console_backlog.bytes() == 0; }));
}

// A line counts whole against what a client is owed until it has been written whole, the
// line its writer is in the middle of too, since the host holds all of it until then:
// however much of a line the client has read, once it reads no further it is dropped at
// the event that would take the lines held for it past the hard bound.
TEST(ClientConnections, ALineAClientHasBegunToReadCountsWholeAgainstTheHardBound) {
  LoopWithoutThread loop;
  auto slow = socket_pair();
  dispatch_host_message(loop.state, NewClient{std::move(slow.host_side)});
  const Value answer{{"event", "console-response"}, {"serverId", "s"}, {"response", std::string(4'000'000, 'x')}};
  const std::size_t line_bytes = event_line(answer)->size();
  dispatch_host_message(loop.state, ClientReply{answer, 1});
  // Three quarters of the first answer read, then nothing more.
  std::vector<char> buffer(64 * 1024);
  for (std::size_t read = 0; read < 3'000'000;) {
    const ssize_t n = ::read(slow.client_side.get(), buffer.data(), std::min(buffer.size(), 3'000'000 - read));
    ASSERT_GT(n, 0);
    read += static_cast<std::size_t>(n);
  }
  std::size_t answers = 1;
  while (loop.state.clients.contains(1) && answers < 20) {
    dispatch_host_message(loop.state, ClientReply{answer, 1});
    ++answers;
  }
  EXPECT_EQ(answers, kClientHardBound / line_bytes + 1);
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
    auto command = test::HostProcess::command(folder(), {}, env);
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

  // Connects until a client is served (one that was turned away leaves room for the
  // next only once the host has seen it go), or the wait runs out.
  [[nodiscard]] bool a_new_client_is_served() {
    return test::eventually([&] {
      auto client = connect();
      return client && client->status();
    });
  }

  // Starts the fixture game as server "s1" through `starting`, its console over Source
  // RCON: the command "fill N 78" is answered with N letters x.
  void start_rcon_server(test::HostClient& starting) {
    testing::install_fixture_runtime(dir / "runtime", "fixture");
    std::filesystem::create_directories(dir / "server");
    testing::FixtureGame game;
    game.port = test::free_loopback_port();
    game.args = {"--rcon", "{secret:adminPassword}", "--rcon-port", "{port:rcon}", "--ready-line", "Server ready"};
    Value request = testing::fixture_start_request("s1", game, dir / "server", dir / "runtime");
    request["descriptor"]["console"] = {
        {"via", "rcon"}, {"rcon", {{"protocol", "source"}, {"port", "rcon"}, {"secret", "adminPassword"}}}};
    request["descriptor"]["ports"].push_back(
        {{"name", "rcon"}, {"proto", "tcp"}, {"port", test::free_loopback_port()}, {"expose", false}});
    ASSERT_TRUE(starting.send(request));
    ASSERT_TRUE(starting.event_of("server-started", std::chrono::seconds(60)));
  }

  // Sends a console command whose answer is `bytes` letters and reads it; false unless it
  // came whole. Every client gets the answer.
  static bool large_answer(test::HostClient& client, std::size_t bytes, int n) {
    const std::string id = fmt::format("large-{}", n);
    if (!client.send(Value{
            {"cmd", "console"}, {"serverId", "s1"}, {"command", fmt::format("fill {} 78", bytes)}, {"reqId", id}})) {
      return false;
    }
    while (auto event = client.event_of("console-response")) {
      if (event->value("reqId", "") == id) return event->value("response", "").size() == bytes;
    }
    return false;
  }

  // Environment changes for the host.
  std::map<std::string, std::optional<std::string>> env;
  test::TempDir dir;
  std::optional<test::HostProcess> host;
};

TEST_F(RealHostClients, TheClientPastTheLimitIsToldTheHostIsBusy) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<test::HostClient> clients;
  for (std::size_t i = 0; i < kMostClients; ++i) {
    auto client = connect();
    ASSERT_TRUE(client && client->status()) << "client " << i;
    clients.push_back(std::move(*client));
  }

  auto turned_away = connect();
  ASSERT_TRUE(turned_away);
  EXPECT_EQ(turned_away->next_event(), (Value{{"event", "error"},
                                              {"code", "busy"},
                                              {"message", "Too many clients are connected to the Vantrel host."}}));
  EXPECT_TRUE(turned_away->closed_within(test::long_wait));
  EXPECT_TRUE(clients.front().status());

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
    ASSERT_TRUE(client && client->status()) << "client " << i;
    clients.push_back(std::move(*client));
    if (i == 0) first_served = test::thread_count(host->pid());
  }
  // A short job thread of the host's own may be running as the count is taken: waited out.
  EXPECT_TRUE(test::eventually([&] { return test::thread_count(host->pid()) <= first_served + (kClients - 1) + 4; }))
      << test::thread_count(host->pid()) << " threads, " << first_served << " with the first client";
}

// The host runs as a user of its own, so that the limit of tasks counts its threads
// alone; the limit is lowered once two clients are in, so that a third client's writer
// thread cannot start.
TEST_F(RealHostClients, AClientWhoseThreadsCannotStartIsTurnedAwayAndTheHostServesOn) {
  ASSERT_NO_FATAL_FAILURE(start(/*separate_user=*/true));
  std::vector<test::HostClient> clients;
  for (int i = 0; i < 2; ++i) {
    auto client = connect();
    ASSERT_TRUE(client && client->status());
    clients.push_back(std::move(*client));
  }
  const pid_t pid = host->pid();
  const rlimit tasks = test::process_limit(pid, RLIMIT_NPROC);
  // A limit below what the user already runs stops nothing that runs and refuses every new
  // thread; one taken from a count could be met by a short thread of the host that ends.
  ASSERT_NO_FATAL_FAILURE(test::set_soft_limit(pid, RLIMIT_NPROC, 1, /*separate_user=*/true));

  auto turned_away = connect();
  ASSERT_TRUE(turned_away);
  EXPECT_TRUE(turned_away->closed_within(test::long_wait));
  EXPECT_TRUE(host->line_with("A client was turned away: no thread could be started for it"));
  EXPECT_TRUE(clients.front().status());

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
  ASSERT_TRUE(first && first->status());
  const pid_t pid = host->pid();
  std::vector<test::HostClient> fillers;
  while (test::descriptor_gaps(pid) > 1) {
    ASSERT_LT(fillers.size(), 16u) << "the host's descriptors keep a gap";
    auto filler = connect();
    ASSERT_TRUE(filler && filler->status());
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
  // Which of the two steps runs short depends on what else the host held open when the
  // limit came down; either way the log names the reason.
  EXPECT_TRUE(host->line_with("Too many open files"));
  EXPECT_TRUE(first->status());

  ASSERT_NO_FATAL_FAILURE(test::set_soft_limit(pid, RLIMIT_NOFILE, files.rlim_cur));
  EXPECT_TRUE(a_new_client_is_served());
}

// A client that sends requests without pause and never reads the answers is no longer
// read once the host holds 1 MiB of answers for it: its sends stop, and the host takes no
// more of its requests, while another client is served. When it reads at last it gets an
// answer to every request it sent.
TEST_F(RealHostClients, AClientThatSendsWithoutReadingIsSlowedNotBuffered) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto flooding = connect();
  auto other = connect();
  ASSERT_TRUE(flooding && other);
  ASSERT_TRUE(other->send(R"({"cmd":"status"})"));
  const auto answer = other->next_line();
  ASSERT_TRUE(answer);
  const std::size_t answer_bytes = answer->size() + 1;

  constexpr std::string_view kRequest = "{\"cmd\":\"status\"}\n";
  constexpr std::size_t kPerChunk = 240;
  std::string chunk;
  for (std::size_t i = 0; i < kPerChunk; ++i) chunk += kRequest;
  // Beside the host's own limits, the kernel holds what the socket buffers take each way
  // (the host's buffer is as large as the client's, both the system's default) and the
  // writer one batch of answers.
  const std::size_t buffered = send_buffer(flooding->fd());
  const std::size_t most_taken =
      kMostWaitingRequests + (kMostUnsentBytes + 256 * 1024 + buffered) / answer_bytes + buffered / kRequest.size();
  const std::size_t requests = (most_taken / kPerChunk + 1) * kPerChunk;

  std::atomic<std::size_t> sent{0};
  std::atomic<bool> all_sent{false};
  std::thread flood([&] {
    while (sent.load() < requests && supervisor::socket_write_all(flooding->fd(), chunk)) sent += kPerChunk;
    all_sent.store(true);
  });
  // Held: its sends make no progress while the other client is served twice in a row.
  int quiet = 0;
  EXPECT_TRUE(test::eventually([&] {
    const std::size_t before = sent.load();
    if (!other->status()) return false;
    quiet = sent.load() == before ? quiet + 1 : 0;
    return quiet >= 2 || all_sent.load();
  }));
  EXPECT_FALSE(all_sent.load()) << "the host took all " << requests << " requests";
  EXPECT_LE(sent.load(), most_taken);

  std::size_t answers = 0;
  char buffer[64 * 1024];
  while (answers < requests) {
    pollfd ready{flooding->fd(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(test::long_wait).count())) != 1) break;
    const ssize_t n = ::read(flooding->fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    answers += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
  }
  flood.join();
  EXPECT_EQ(answers, requests);
  EXPECT_TRUE(other->status());
}

// A server prints console lines faster than one client reads them (it reads nothing): the
// host keeps no more than its limit of them for that client, dropping the oldest, and
// when the client reads at last it gets the newest and the events after them.
TEST_F(RealHostClients, ConsoleLinesKeptForAClientThatDoesNotReadStayWithinTheHostsLimit) {
  ASSERT_NO_FATAL_FAILURE(start());
  testing::install_fixture_runtime(dir / "runtime", "fixture");
  std::filesystem::create_directories(dir / "server");
  auto stalled = connect();
  auto starting = connect();
  ASSERT_TRUE(stalled && stalled->status() && starting);

  constexpr int kLines = 2'000;
  testing::FixtureGame game;
  game.port = test::free_loopback_port();
  game.args = {"--flood", std::to_string(kLines), "--flood-width", "16384", "--ready-line", "Server ready"};
  ASSERT_TRUE(starting->send(testing::fixture_start_request("s1", game, dir / "server", dir / "runtime")));
  ASSERT_TRUE(starting->event_of("server-started", std::chrono::seconds(60)));

  std::vector<int> numbers;
  std::size_t line_bytes = 0;
  bool started = false;
  while (auto line = stalled->next_line()) {
    const Value event = Value::parse(*line);
    if (event.at("event") == "server-started") {
      started = true;
      break;
    }
    const std::string text = event.value("line", "");
    if (event.at("event") != "server-log" || !text.starts_with("flood line ")) continue;
    numbers.push_back(std::stoi(text.substr(11)));
    line_bytes = std::max(line_bytes, line->size() + 1);
  }
  EXPECT_TRUE(started);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // Within the limit, with the writer's batch and the socket's buffer on top.
  EXPECT_LE(numbers.size() * line_bytes,
            kConsoleBacklogBytes + 256 * 1024 + send_buffer(stalled->fd()) + 2 * line_bytes);

  ASSERT_TRUE(starting->send(R"({"cmd":"stop","serverId":"s1"})"));
  EXPECT_TRUE(starting->event_of("server-stopped", std::chrono::seconds(60)));
}

// A hundred clients that read nothing while a game prints far more console lines than a
// client may have waiting: the console lines are kept once for all of them, so the host
// holds about one client's share of them however many clients there are, and the client
// that reads gets the whole flood in order.
TEST_F(RealHostClients, ClientsThatReadNothingWhileAGamePrintsCostTheHostLittleEach) {
  env = test::measured_memory_environment();
  ASSERT_NO_FATAL_FAILURE(start());
  testing::install_fixture_runtime(dir / "runtime", "fixture");
  std::filesystem::create_directories(dir / "server");
  auto reading = connect();
  ASSERT_TRUE(reading && reading->status());
  constexpr std::size_t kSilent = 100;
  std::vector<test::HostClient> silent;
  for (std::size_t i = 0; i < kSilent; ++i) {
    auto client = connect();
    ASSERT_TRUE(client && client->status()) << "client " << i;
    silent.push_back(std::move(*client));
  }
  const pid_t pid = host->pid();
  const std::uint64_t before_kib = test::resident_kib(pid);
  test::reset_peak_resident(pid);

  // Three times the lines a client may have waiting, each a little over 120 bytes sent.
  constexpr int kLines = 3 * static_cast<int>(kConsoleLineBacklog);
  testing::FixtureGame game;
  game.port = test::free_loopback_port();
  game.args = {"--flood", std::to_string(kLines), "--flood-width", "64", "--ready-line", "Server ready"};
  ASSERT_TRUE(reading->send(testing::fixture_start_request("s1", game, dir / "server", dir / "runtime")));
  constexpr std::string_view kFloodLine = R"("line":"flood line )";
  int last = 0;
  bool started = false;
  while (auto line = reading->next_line(std::chrono::seconds(60))) {
    if (const auto at = line->find(kFloodLine); at != std::string::npos) {
      const int number = std::stoi(line->substr(at + kFloodLine.size()));
      ASSERT_EQ(number, last + 1) << "a console line was lost or came out of order";
      last = number;
    } else if (line->find(R"("event":"server-started")") != std::string::npos) {
      started = true;
      break;
    }
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(last, kLines);
  const std::uint64_t growth_kib = test::peak_resident_kib(pid) - before_kib;
  // What the console lines may take for every client together, twice over for the
  // sanitizer's room around each allocation, and room to spare for what the sanitizer keeps
  // of freed memory; far below what a share of its own for each client would take (about
  // 95 MiB for these hundred).
  EXPECT_LT(growth_kib, 4 * kConsoleBacklogBytes / 1024 + 32 * 1024)
      << growth_kib << " KiB more at the highest than before the flood";

  ASSERT_TRUE(reading->send(R"({"cmd":"stop","serverId":"s1"})"));
  EXPECT_TRUE(reading->event_of("server-stopped", std::chrono::seconds(60)));
}

// A client follows a console that prints faster than it reads (it reads and parses every
// line, as an app's console view does) and stops the server once more than a MiB of
// console lines waits for it: console lines, which give way, hold none of its requests
// back, so its stop reaches the game while it prints.
TEST_F(RealHostClients, AStopFromAClientThatFollowsAFastConsoleReachesTheGame) {
  ASSERT_NO_FATAL_FAILURE(start());
  testing::install_fixture_runtime(dir / "runtime", "fixture");
  std::filesystem::create_directories(dir / "server");
  auto following = connect();
  auto watching = connect();
  ASSERT_TRUE(following && following->status() && watching && watching->status());
  const std::filesystem::path commands = dir / "commands";
  testing::FixtureGame game;
  game.port = test::free_loopback_port();
  game.args = {"--flood-rate",   "50000",           "--flood-width", "120",
               "--command-file", commands.string(), "--ready-line",  "Server ready"};
  ASSERT_TRUE(watching->send(testing::fixture_start_request("s1", game, dir / "server", dir / "runtime")));

  // The newest flood line each client has read: one reads as fast as it can, the other
  // parses every line and pauses a millisecond after each.
  std::atomic<std::uint64_t> newest_watched{0};
  std::atomic<std::uint64_t> newest_followed{0};
  std::atomic<bool> done{false};
  auto read_lines = [&done](test::HostClient& client, std::atomic<std::uint64_t>& newest, bool paced) {
    constexpr std::string_view kFlood = "flood line ";
    while (!done.load()) {
      const auto line = client.next_line(std::chrono::seconds(1));
      if (!line) continue;
      const auto event = core::json::parse_value(*line);
      EXPECT_TRUE(event) << *line;
      if (event && event->value("event", "") == "server-log" && event->value("line", "").starts_with(kFlood)) {
        newest.store(std::stoull(event->value("line", "").substr(kFlood.size())));
      }
      if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread watch([&] { read_lines(*watching, newest_watched, false); });
  std::thread follow([&] { read_lines(*following, newest_followed, true); });
  // 16,000 lines of 120 bytes between what the host has passed on and what the client
  // has read: far more than its socket holds, so more than a MiB waits for it in the host.
  const bool behind = test::eventually([&] { return newest_watched.load() >= newest_followed.load() + 16'000; },
                                       std::chrono::seconds(120));
  ASSERT_TRUE(following->send(R"({"cmd":"stop","serverId":"s1"})"));
  const bool received = test::eventually([&] {
    const auto taken = supervisor::read_whole_file(commands.string());
    return taken && taken->find(" stop\n") != std::string::npos;
  });
  done.store(true);
  watch.join();
  follow.join();
  EXPECT_TRUE(behind) << "the client fell only " << newest_watched.load() - newest_followed.load() << " lines behind";
  EXPECT_TRUE(received) << "the game was not told to stop; the client had read up to line " << newest_followed.load()
                        << " of " << newest_watched.load();
}

// A client that reads more slowly than a server prints misses console lines, and before
// the next line it is written it is told how many of that server's lines it missed: what
// it was shown and what it was told add up to what a client that kept up was shown.
TEST_F(RealHostClients, AClientThatMissesConsoleLinesIsToldHowMany) {
  ASSERT_NO_FATAL_FAILURE(start());
  testing::install_fixture_runtime(dir / "runtime", "fixture");
  std::filesystem::create_directories(dir / "server");
  auto slow = connect();
  auto keeping_up = connect();
  ASSERT_TRUE(slow && slow->status() && keeping_up && keeping_up->status());

  struct Seen {
    std::uint64_t shown = 0;  // console lines of s1, notices left out
    std::uint64_t flood = 0;  // of them, the game's flood lines
    std::uint64_t missed = 0;
    bool stopped = false;
  };
  std::atomic<bool> flood_over{false};
  // Reads until the server has stopped and then until the answer to a `status` sent then:
  // a notice of lines dropped after the end comes before it. The slow client reads 16 KiB
  // every 100 ms while the game prints, and all it can after.
  auto follow = [&](test::HostClient& client, Seen& seen, bool slow_reader) {
    std::size_t bytes = 0;
    while (auto line = client.next_line()) {
      const Value event = Value::parse(*line);
      const std::string kind = event.value("event", "");
      if (kind == "server-started" && !slow_reader) flood_over.store(true);
      if (kind == "server-stopped") {
        seen.stopped = true;
        EXPECT_TRUE(client.send(R"({"cmd":"status"})"));
      }
      if (kind == "status" && seen.stopped) return;
      if (kind == "server-log" && event.value("serverId", "") == "s1") {
        if (const auto told = missed_lines(event)) {
          seen.missed += *told;
        } else {
          ++seen.shown;
          if (event.value("line", "").starts_with("flood line ")) ++seen.flood;
        }
      }
      bytes += line->size() + 1;
      if (slow_reader && !flood_over.load() && bytes >= 16 * 1024) {
        bytes = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  };
  Seen slow_seen;
  Seen keeping_up_seen;
  std::thread slow_reading([&] { follow(*slow, slow_seen, true); });
  std::thread fast_reading([&] { follow(*keeping_up, keeping_up_seen, false); });

  constexpr std::uint64_t kLines = 50'000;
  testing::FixtureGame game;
  game.port = test::free_loopback_port();
  game.args = {"--flood", std::to_string(kLines), "--flood-width", "120", "--ready-line", "Server ready"};
  EXPECT_TRUE(keeping_up->send(testing::fixture_start_request("s1", game, dir / "server", dir / "runtime")));
  EXPECT_TRUE(test::eventually([&] { return flood_over.load(); }, std::chrono::seconds(120)));
  EXPECT_TRUE(keeping_up->send(R"({"cmd":"stop","serverId":"s1"})"));
  slow_reading.join();
  fast_reading.join();

  ASSERT_TRUE(slow_seen.stopped && keeping_up_seen.stopped);
  EXPECT_GT(slow_seen.missed, 0u);
  EXPECT_EQ(slow_seen.shown + slow_seen.missed, keeping_up_seen.shown + keeping_up_seen.missed)
      << slow_seen.shown << " shown and " << slow_seen.missed << " told of to the slow client, "
      << keeping_up_seen.shown << " and " << keeping_up_seen.missed << " to the other";
  EXPECT_GE(keeping_up_seen.shown + keeping_up_seen.missed, kLines);
  if (keeping_up_seen.missed == 0) {
    EXPECT_EQ(keeping_up_seen.flood, kLines);
  }
}

// A client that stops reading while another asks for console answers of 1 MB is dropped
// once too much waits for it. What it was sent ends with a whole line, then comes a line
// that says why, then its end: reading again, it finds only whole JSON lines, the last an
// error it can show.
TEST_F(RealHostClients, AClientDroppedForFallingBehindReadsWholeLinesThenWhyThenItsEnd) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto reading = connect();
  ASSERT_TRUE(reading);
  ASSERT_NO_FATAL_FAILURE(start_rcon_server(*reading));
  auto behind = connect();
  ASSERT_TRUE(behind && behind->status());
  // Twice the hard bound, unless it is dropped sooner for reading nothing past the soft
  // bound; it reads again as soon as the host says it dropped it.
  bool dropped = false;
  for (int n = 1; n <= 64 && !dropped; ++n) {
    ASSERT_TRUE(large_answer(*reading, 1'000'000, n)) << "answer " << n;
    dropped = host->line_with("for it; closing it.", std::chrono::milliseconds(50)).has_value();
  }
  ASSERT_TRUE(dropped);
  const auto rest = behind->rest_until_closed();
  ASSERT_TRUE(rest) << "the connection was not closed";
  ASSERT_FALSE(rest->empty());
  EXPECT_EQ(rest->back(), '\n') << "it ends in the middle of a line: …"
                                << rest->substr(rest->size() - std::min<std::size_t>(rest->size(), 80));
  std::vector<Value> events;
  std::size_t at = 0;
  while (at < rest->size()) {
    const std::size_t end = std::min(rest->find('\n', at), rest->size());
    const auto event = core::json::parse_value(std::string_view(*rest).substr(at, end - at));
    EXPECT_TRUE(event && event->is_object()) << "not a whole JSON object: " << rest->substr(at, 80);
    if (event) events.push_back(*event);
    at = end + 1;
  }
  ASSERT_FALSE(events.empty());
  const Value& last = events.back();
  EXPECT_EQ(last.value("event", ""), "error");
  EXPECT_EQ(last.value("code", ""), "too_far_behind");
  EXPECT_NE(last.value("message", "").find("fell too far behind"), std::string::npos) << last.dump();
  EXPECT_NE(last.value("message", "").find("reconnect"), std::string::npos) << last.dump();
  EXPECT_TRUE(reading->status());
}

// A client that reads nothing while another asks for large console answers: every answer
// is queued for it too. Once more than the hard bound waits for it, it is closed at once;
// past the soft bound it is closed once it has read nothing for a while. Each closing is
// logged with its reason, the host does not grow with what the client is owed, and the
// client that reads gets every answer whole, the one larger than the soft bound too.
TEST_F(RealHostClients, AClientThatReadsNothingIsClosedOnceTooMuchWaitsForIt) {
  // Freed memory is reused at once, so that the host's highest mark shows what it holds.
  env["ASAN_OPTIONS"] = fmt::format("{}{}quarantine_size_mb=0:thread_local_quarantine_size_kb=0",
                                    std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "",
                                    std::getenv("ASAN_OPTIONS") ? ":" : "");
  ASSERT_NO_FATAL_FAILURE(start());
  auto reading = connect();
  ASSERT_TRUE(reading);
  ASSERT_NO_FATAL_FAILURE(start_rcon_server(*reading));

  struct Case {
    const char* name;
    std::size_t answer_bytes;
    int answers;
    // The client reads a little now and then, so that it is never long without reading
    // however slowly the answers come: only the hard bound can close it.
    bool trickles;
    const char* why;
  };
  const Case cases[] = {
      {"past the hard bound", 4'000'000, 24, true, "A client has more than 32 MiB waiting for it; closing it."},
      {"past the soft bound", 6'000'000, 1, false,
       "A client read nothing for 10 seconds while more than 4 MiB waited for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto silent = connect();
    ASSERT_TRUE(silent && silent->status());
    // One answer first: the host's allocator then holds the room one answer takes.
    ASSERT_TRUE(large_answer(*reading, c.answer_bytes, 0));
    const std::uint64_t before_kib = test::peak_resident_kib(host->pid());
    // Stopped and joined however the case ends.
    struct Trickle {
      std::atomic<bool> done{false};
      std::thread thread;
      void stop() {
        done.store(true);
        if (thread.joinable()) thread.join();
      }
      ~Trickle() { stop(); }
    } trickle;
    if (c.trickles) {
      // 64 KiB every 200 ms: far slower than the answers come, even on a loaded machine.
      trickle.thread = std::thread([&done = trickle.done, fd = silent->fd()] {
        std::vector<char> buffer(64 * 1024);
        while (!done.load()) {
          if (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) == 0) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
    }
    for (int n = 1; n <= c.answers; ++n) ASSERT_TRUE(large_answer(*reading, c.answer_bytes, n)) << "answer " << n;
    EXPECT_TRUE(host->line_with(c.why));
    trickle.stop();
    EXPECT_TRUE(silent->closed_within(test::long_wait));
    const std::uint64_t growth_kib = test::peak_resident_kib(host->pid()) - before_kib;
    // What the silent client was owed, at most the hard bound, and one answer on its way.
    EXPECT_LT(growth_kib, (kClientHardBound + 4 * c.answer_bytes) / 1024) << growth_kib << " KiB";
    // The reading client is served still.
    EXPECT_TRUE(reading->status());
  }
}

// Clients that are owed a large answer and then, without reading it, stop sending or
// send a line over one MiB: the host shuts each down both ways, so that its writer,
// blocked in a send, ends; the host's threads and descriptors come back down. Until its
// writer has ended, a client still counts against the limit of clients. A client that
// stops sending and reads is written all it is owed first.
TEST_F(RealHostClients, ClientsThatStopSendingOrSendTooLongALineWithoutReadingAreShutDown) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto reading = connect();
  ASSERT_TRUE(reading);
  ASSERT_NO_FATAL_FAILURE(start_rcon_server(*reading));
  ASSERT_TRUE(reading->status());
  const pid_t pid = host->pid();

  enum class End { stop_sending, too_long_a_line };
  for (const End end : {End::stop_sending, End::too_long_a_line}) {
    SCOPED_TRACE(end == End::stop_sending ? "stop sending" : "too long a line");
    // A short job thread of the host's own may run as the count is taken: it ends.
    const std::size_t threads_before = test::thread_count(pid);
    const std::size_t descriptors_before = test::descriptor_count(pid);
    std::vector<test::HostClient> owed;
    while (owed.size() + 1 < kMostClients) {
      auto client = connect();
      ASSERT_TRUE(client && client->status()) << "client " << owed.size();
      owed.push_back(std::move(*client));
    }
    // More than their sockets take: their writers wait in a send.
    ASSERT_TRUE(large_answer(*reading, 1'000'000, 1));
    std::optional<test::HostClient> replacement;
    if (end == End::stop_sending) {
      // One that reads after it has stopped sending gets all it is owed, then its end;
      // another client takes its place.
      test::HostClient& reader = owed.front();
      reader.shutdown_write();
      const auto answer = reader.event_of("console-response");
      EXPECT_TRUE(answer && answer->value("response", "").size() == 1'000'000);
      EXPECT_TRUE(reader.closed_within());
      ASSERT_TRUE(test::eventually([&] {
        replacement = connect();
        return replacement && replacement->status();
      }));
    }
    const std::string line(kLongestRequestLine + 1, 'x');
    for (auto& client : owed) {
      if (end == End::stop_sending) {
        client.shutdown_write();
      } else {
        // The host may shut the connection down before the last bytes.
        (void)supervisor::socket_write_all(client.fd(), line);
      }
    }
    // Served only once the writers of those clients have ended.
    auto probe = connect();
    ASSERT_TRUE(probe);
    const auto first = probe->next_event();
    if (first && first->value("code", "") == "busy") {
      EXPECT_TRUE(probe->closed_within());
    } else {
      EXPECT_LE(test::thread_count(pid), threads_before + 4) << "a client was served while the writers ran";
    }
    probe.reset();
    replacement.reset();

    EXPECT_TRUE(test::eventually([&] { return test::thread_count(pid) <= threads_before + 2; }))
        << test::thread_count(pid) << " threads, " << threads_before << " before";
    EXPECT_TRUE(test::eventually([&] { return test::descriptor_count(pid) <= descriptors_before; }))
        << test::descriptor_count(pid) << " descriptors, " << descriptors_before << " before";
    for (auto& client : owed) EXPECT_TRUE(client.closed_within());
    if (end == End::stop_sending) {
      EXPECT_TRUE(host->line_with("A client that stopped sending read nothing of its answers for 10 seconds"));
    }
    EXPECT_TRUE(a_new_client_is_served());
  }
}

// Whether a thread of process `pid` waits in poll with no time limit: it sleeps until what
// it waits on wakes it.
bool sleeps_in_poll(pid_t pid, pid_t thread) {
  const auto text = supervisor::read_whole_file(fmt::format("/proc/{}/task/{}/syscall", pid, thread));
  if (!text || text->starts_with("running")) return false;
  // The call's number, then its arguments in hexadecimal.
  std::istringstream fields(*text);
  long call = -1;
  std::string descriptors, count, limit;
  fields >> call >> descriptors >> count >> limit;
  // The limit is an int: -1 in the low 32 bits of its register.
  if (call == SYS_poll) return static_cast<std::uint32_t>(std::stoull(limit, nullptr, 16)) == UINT32_MAX;
  if (call == SYS_ppoll) return limit == "0x0";
  return false;
}

// A client owed more than its socket takes that reads nothing, while it still sends: once
// it has read nothing for so long that only a line taking it past the soft bound can give
// it up, its writer sleeps without a time limit. It still ends at once when the client
// leaves, and when the host stops.
TEST_F(RealHostClients, AWriterThatSleepsOnAClientThatReadsNothingEndsWhenTheClientOrTheHostDoes) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto reading = connect();
  ASSERT_TRUE(reading);
  ASSERT_NO_FATAL_FAILURE(start_rcon_server(*reading));
  ASSERT_TRUE(reading->status());
  const pid_t pid = host->pid();

  // Each silent client and the threads the host started for it.
  const auto connect_silent = [&](std::optional<test::HostClient>& client, std::vector<pid_t>& threads) {
    const auto before = test::listed_threads(pid);
    client = connect();
    ASSERT_TRUE(client && client->status());
    for (const auto& thread : test::listed_threads(pid)) {
      if (std::find(before.begin(), before.end(), thread) == before.end()) threads.push_back(thread.tid);
    }
    ASSERT_FALSE(threads.empty());
  };
  std::optional<test::HostClient> leaving, staying;
  std::vector<pid_t> leaving_threads, staying_threads;
  ASSERT_NO_FATAL_FAILURE(connect_silent(leaving, leaving_threads));
  ASSERT_NO_FATAL_FAILURE(connect_silent(staying, staying_threads));
  // More than their sockets take, within the soft bound.
  ASSERT_TRUE(large_answer(*reading, 1'000'000, 1));
  const auto one_sleeps = [&](const std::vector<pid_t>& threads) {
    return std::any_of(threads.begin(), threads.end(), [&](pid_t thread) { return sleeps_in_poll(pid, thread); });
  };
  const auto waits_of = [&](const std::vector<pid_t>& threads) {
    std::string waits;
    for (const pid_t thread : threads) {
      waits += supervisor::read_whole_file(fmt::format("/proc/{}/task/{}/syscall", pid, thread)).value_or("gone\n");
    }
    return waits;
  };
  for (const auto* threads : {&leaving_threads, &staying_threads}) {
    EXPECT_TRUE(test::eventually([&] { return one_sleeps(*threads); }, test::long_wait + kClientReadPatience))
        << "the writer of a client that reads nothing never sleeps until it is woken: " << waits_of(*threads);
  }

  // The client leaves: its writer ends.
  leaving.reset();
  const auto gone = [&](const std::vector<pid_t>& threads) {
    const auto now = test::listed_threads(pid);
    return std::none_of(threads.begin(), threads.end(), [&](pid_t tid) {
      return std::any_of(now.begin(), now.end(), [tid](const test::ListedThread& thread) { return thread.tid == tid; });
    });
  };
  EXPECT_TRUE(test::eventually([&] { return gone(leaving_threads); })) << "the writer of a client that left runs on";
  EXPECT_TRUE(one_sleeps(staying_threads));
  EXPECT_TRUE(reading->status());

  // The host stops: it ends, the other writer with it, and the client sees its end.
  (void)::kill(pid, SIGTERM);
  EXPECT_TRUE(host->wait_exit()) << "the host did not end";
  EXPECT_TRUE(staying->closed_within());
}

// Clients that send requests without reading the answers until the host holds them back,
// each with about a MiB of answers waiting, and then leave: the host gives the memory
// those answers took back to the system, rather than keeping its highest mark. Under the
// address sanitizer, whose allocator keeps and returns memory by rules of its own, the
// host runs in this process instead, and what it keeps is what that allocator counts as
// still allocated: the answers must have been let go of.
TEST_F(RealHostClients, MemoryHeldForClientsThatLeftIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  test::HostInProcess in_process(folder(), test::test_program("scripted_host"));
  ASSERT_TRUE(in_process.serving());
  const auto held_kib = [] { return test::allocated_kib(); };
  const auto connect_to = [&] { return test::HostClient::connect(in_process.socket()); };
#else
  ASSERT_NO_FATAL_FAILURE(start());
  const auto held_kib = [pid = host->pid()] { return test::resident_kib(pid); };
  const auto connect_to = [&] { return connect(); };
#endif
  auto first = connect_to();
  ASSERT_TRUE(first && first->status());
  const std::uint64_t before_kib = held_kib();

  constexpr std::size_t kClients = 64;
  constexpr std::string_view kRequest = "{\"cmd\":\"status\"}\n";
  std::string chunk;
  for (int i = 0; i < 240; ++i) chunk += kRequest;
  std::vector<test::HostClient> clients;
  std::vector<std::thread> flooding;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto client = connect_to();
    ASSERT_TRUE(client);
    clients.push_back(std::move(*client));
  }
  // Each sends until the host stops reading it; shutting its socket down ends it.
  for (auto& client : clients) {
    flooding.emplace_back([fd = client.fd(), &chunk] {
      while (supervisor::socket_write_all(fd, chunk)) {
      }
    });
  }
  // Held back, each has about a MiB of answers waiting in the host (which a loaded machine
  // takes a while to make: the host answers 64 floods at once).
  const bool held =
      test::eventually([&] { return held_kib() >= before_kib + kClients * 3 / 4 * 1024; }, 4 * test::long_wait);
  for (auto& client : clients) (void)::shutdown(client.fd(), SHUT_RDWR);
  for (auto& thread : flooding) thread.join();
  clients.clear();
  ASSERT_TRUE(held) << held_kib() << " KiB, " << before_kib << " KiB before";

  EXPECT_TRUE(test::eventually([&] { return held_kib() <= before_kib + 16 * 1024; }))
      << held_kib() << " KiB, " << before_kib << " KiB before";
  EXPECT_TRUE(first->status());
}

}  // namespace
}  // namespace vantrel::game::host
