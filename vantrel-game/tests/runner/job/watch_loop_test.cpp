#include "game/runner/job/watch_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "game/runner/network/network_watcher.hpp"
#include "supervisor/thread.hpp"
#include "support/child_lines.hpp"
#include "support/monitored_server.hpp"

namespace vantrel::game::runner {
namespace {

using Clock = std::chrono::steady_clock;
using core::descriptor::PlayerCount;
using protocol::Event;
using protocol::PlayerEntry;
using protocol::event::Players;
using protocol::event::ServerPorts;
using protocol::event::ServerStarted;
using protocol::event::Stats;
using P = ListenerProtocol;

constexpr core::net::Ipv4Address local4{127, 0, 0, 1};

struct TimedEvent {
  Clock::time_point at;
  Event event;
};

// Keeps every event with the time it arrived, for waiting on and for order checks.
class TimedEvents {
 public:
  [[nodiscard]] protocol::EventSink sink() {
    return protocol::EventSink([shared = shared_](Event event) {
      std::lock_guard lock(shared->lock);
      shared->events.push_back(TimedEvent{Clock::now(), std::move(event)});
      shared->arrived.notify_all();
    });
  }

  [[nodiscard]] std::vector<TimedEvent> all() const {
    std::lock_guard lock(shared_->lock);
    return shared_->events;
  }

  template <class E>
  [[nodiscard]] std::vector<E> of_kind() const {
    std::vector<E> found;
    for (const auto& timed : all()) {
      if (const auto* e = std::get_if<E>(&timed.event)) found.push_back(*e);
    }
    return found;
  }

  // Waits until `count` events of kind E have arrived.
  template <class E>
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = test::long_wait) const {
    std::unique_lock lock(shared_->lock);
    return shared_->arrived.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& timed : shared_->events) n += std::holds_alternative<E>(timed.event) ? 1 : 0;
      return n >= count;
    });
  }

 private:
  struct Shared {
    mutable std::mutex lock;  // guards events
    std::condition_variable arrived;
    std::vector<TimedEvent> events;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// One watch loop on its own thread, with fresh run flags.
struct LoopRun {
  RunFlags flags;
  supervisor::SharedFlag stop = supervisor::make_shared_flag();
  std::shared_ptr<JobStatus> status = std::make_shared<JobStatus>();
  TimedEvents events;
  Clock::time_point started_at;
  std::optional<supervisor::ThreadHandle<void>> thread;

  WatchLoopState state() {
    return WatchLoopState{
        .server_id = "srv-7",
        .declared_ports = {},
        .ports_map = {},
        .players_command = std::nullopt,
        .rcon = std::nullopt,
        .player_count = PlayerCount::none,
        .flags = flags,
        .stop = stop,
        .status = status,
        .server = nullptr,
        .sink = events.sink(),
        .extension_watch = nullptr,
    };
  }

  void start(WatchLoopState state) {
    started_at = Clock::now();
    auto handle =
        supervisor::spawn_thread({}, [state = std::move(state)]() mutable { extension_watch_loop(std::move(state)); });
    ASSERT_TRUE(handle.has_value()) << handle.error();
    thread.emplace(std::move(*handle));
  }

  void listen(std::vector<ListenerEndpoint> endpoints) {
    std::lock_guard lock(flags.listeners->lock);
    flags.listeners->endpoints = std::move(endpoints);
  }

  std::string run_state() {
    std::lock_guard lock(status->lock);
    return status->state;
  }

  // The loop ends within a turn once the run is over.
  bool ends() {
    flags.run_over->store(true);
    return thread && thread->join().has_value();
  }

  ~LoopRun() {
    flags.run_over->store(true);
    if (thread) (void)thread->join();
  }
};

// Long enough for several turns of the loop; used only where a test shows that something
// does not happen, so a slow machine can only make it pass for the wrong reason, never fail.
void let_turns_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

TEST(WatchLoop, WithoutDeclaredPortsReadinessAloneStartsTheServer) {
  LoopRun run;
  run.start(run.state());
  run.flags.ready_signal->store(true);
  ASSERT_TRUE(run.events.wait_for<ServerStarted>(1));
  const auto all = run.events.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<ServerPorts>(all[0].event), (ServerPorts{"srv-7", {}}));
  EXPECT_EQ(std::get<ServerStarted>(all[1].event), ServerStarted{"srv-7"});
  EXPECT_EQ(protocol::format_event_line(all[0].event),
            "{\"event\":\"server-ports\",\"serverId\":\"srv-7\",\"ports\":{}}\n");
  EXPECT_EQ(run.run_state(), run_state::running);
  EXPECT_TRUE(run.flags.started->load());
  EXPECT_TRUE(run.ends());
}

TEST(WatchLoop, WaitsUntilEveryDeclaredPortListensWithItsProtocol) {
  LoopRun run;
  WatchLoopState state = run.state();
  state.declared_ports = {{7000, P::tcp}, {7001, P::udp}};
  state.ports_map = {{"query", 7000}, {"game", 7001}};
  run.start(std::move(state));
  // Port 7000 is only seen on UDP.
  run.listen({{P::udp, 7000, local4}, {P::udp, 7001, local4}});
  run.flags.ready_signal->store(true);
  let_turns_pass();
  EXPECT_TRUE(run.events.all().empty());
  EXPECT_EQ(run.run_state(), run_state::starting);

  run.listen({{P::tcp, 7000, local4}, {P::udp, 7000, local4}, {P::udp, 7001, local4}});
  ASSERT_TRUE(run.events.wait_for<ServerStarted>(1));
  EXPECT_EQ(run.events.of_kind<ServerPorts>(),
            (std::vector<ServerPorts>{{"srv-7", {{"game", 7001}, {"query", 7000}}}}));
  EXPECT_EQ(protocol::format_event_line(run.events.all()[0].event),
            "{\"event\":\"server-ports\",\"serverId\":\"srv-7\",\"ports\":{\"game\":7001,\"query\":7000}}\n");
}

TEST(WatchLoop, ListeningPortsWithoutReadinessDoNotStartTheServer) {
  LoopRun run;
  WatchLoopState state = run.state();
  state.declared_ports = {{7000, P::tcp}};
  run.start(std::move(state));
  run.listen({{P::tcp, 7000, local4}});
  let_turns_pass();
  EXPECT_TRUE(run.events.all().empty());
  run.flags.ready_signal->store(true);
  EXPECT_TRUE(run.events.wait_for<ServerStarted>(1));
}

TEST(WatchLoop, NeverStartsAfterAStopOrANetworkFailure) {
  for (bool stop : {true, false}) {
    LoopRun run;
    WatchLoopState state = run.state();
    state.declared_ports = {{7000, P::tcp}};
    run.start(std::move(state));
    (stop ? run.stop : run.flags.network_failed)->store(true);
    run.flags.ready_signal->store(true);
    run.listen({{P::tcp, 7000, local4}});
    let_turns_pass();
    EXPECT_TRUE(run.events.all().empty()) << stop;
    EXPECT_FALSE(run.flags.started->load()) << stop;
    EXPECT_EQ(run.run_state(), run_state::starting) << stop;
  }
}

// A stand-in for the run's extension: counts its calls and fails on demand.
struct FakeExtension {
  std::mutex lock;  // guards every member below
  std::vector<bool> phases;
  int players_calls = 0;
  bool phase_fails = false;
  bool players_fail = false;
  std::optional<std::vector<PlayerEntry>> players_answer;

  std::shared_ptr<ExtensionLoopWatch> watch(std::shared_ptr<FakeExtension> self, bool with_players) {
    auto watch = std::make_shared<ExtensionLoopWatch>();
    watch->name = "fakeext";
    watch->on_phase = [self](bool stopping) {
      std::lock_guard guard(self->lock);
      self->phases.push_back(stopping);
      if (self->phase_fails) throw std::runtime_error("watcher broke");
      return PhaseCall::delivered;
    };
    if (with_players) {
      watch->players = [self](Clock::time_point deadline, const std::function<bool()>& cancelled) {
        std::lock_guard guard(self->lock);
        ++self->players_calls;
        EXPECT_GT(deadline, Clock::now());
        EXPECT_FALSE(cancelled());
        if (self->players_fail) throw std::runtime_error("players broke");
        return self->players_answer;
      };
    }
    return watch;
  }

  std::vector<bool> phase_calls() {
    std::lock_guard guard(lock);
    return phases;
  }
  int players_call_count() {
    std::lock_guard guard(lock);
    return players_calls;
  }
};

TEST(WatchLoop, ExtensionWatcherHearsOfRunningThenOfTheStopOnce) {
  auto extension = std::make_shared<FakeExtension>();
  LoopRun run;
  WatchLoopState state = run.state();
  state.extension_watch = extension->watch(extension, false);
  run.start(std::move(state));
  run.flags.ready_signal->store(true);
  ASSERT_TRUE(run.events.wait_for<ServerStarted>(1));
  // The running notification is given before the status lock is let go.
  EXPECT_EQ(run.run_state(), run_state::running);
  EXPECT_EQ(extension->phase_calls(), std::vector<bool>{false});
  run.stop->store(true);
  EXPECT_TRUE(test::eventually([&] { return extension->phase_calls().size() == 2; }));
  let_turns_pass();
  EXPECT_EQ(extension->phase_calls(), (std::vector<bool>{false, true}));
}

TEST(WatchLoop, FailingExtensionWatcherIsSwitchedOff) {
  auto extension = std::make_shared<FakeExtension>();
  extension->phase_fails = true;
  LoopRun run;
  WatchLoopState state = run.state();
  state.extension_watch = extension->watch(extension, false);
  const supervisor::SharedFlag disabled = state.extension_watch->watcher_disabled;
  run.start(std::move(state));
  run.flags.ready_signal->store(true);
  ASSERT_TRUE(run.events.wait_for<ServerStarted>(1));
  EXPECT_EQ(run.run_state(), run_state::running);
  EXPECT_TRUE(disabled->load());
  run.stop->store(true);
  let_turns_pass();
  // The stop notification is skipped: the watcher's checks are off.
  EXPECT_EQ(extension->phase_calls(), std::vector<bool>{false});
}

TEST(WatchLoop, RconPlayersReplyReadsAsJsonArray) {
  struct Case {
    const char* reply;
    std::optional<std::vector<PlayerEntry>> players;
  };
  const std::vector<Case> cases{
      {"[]", std::vector<PlayerEntry>{}},
      {" \n[{\"DisplayName\":\"Ann\",\"name\":\"ann_1\",\"SteamID\":\"7656\"},{\"name\":\"Bob\",\"platformId\":\"x1\","
       "\"SteamID\":\"2\",\"platform\":\"xbox\"}]\r\n",
       std::vector<PlayerEntry>{{"Ann", "7656", "steam"}, {"Bob", "2", "steam"}}},
      {"[{\"name\":\"Cy\",\"SteamID\":76561198000000001}]",
       std::vector<PlayerEntry>{{"Cy", "76561198000000001", "steam"}}},
      {"[{\"DisplayName\":7,\"name\":\"Cy\",\"SteamID\":76}]", std::nullopt},
      {"{\"players\":[]}", std::nullopt},
      {"[{\"name\":\"Ann\"},{\"id\":1}]", std::nullopt},
      {"[\"Ann\"]", std::nullopt},
      {"[] []", std::nullopt},
      {"There are 0 of a max of 20 players online:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_players_reply(c.reply), c.players) << c.reply;
}

// The fixture game server run through the process monitor, as the run's server handle.
struct FixtureServer {
  std::shared_ptr<supervisor::ProcessEngine> engine;
  std::unique_ptr<test::MonitoredServer> monitor;

  explicit FixtureServer(std::vector<std::string> args) {
    args.insert(args.end(), {"--ready-line", "fixture ready"});
    engine = test::fixture_engine(std::move(args));
    engine->job = std::make_shared<supervisor::GameJob>(supervisor::next_game_ownership_name());
    engine->settings.presence_rule = supervisor::PresenceMarkers{" joined", " left"};
    monitor = std::make_unique<test::MonitoredServer>(engine);
    EXPECT_TRUE(monitor->wait_for_text("fixture ready").has_value());
  }

  std::uint16_t reported_port(std::string_view prefix) {
    auto line = monitor->wait_for([&](const test::SunkLine& l) { return l.text.starts_with(prefix); });
    if (!line) {
      ADD_FAILURE() << "no " << prefix;
      return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(line->text.substr(prefix.size())));
  }
};

TEST(WatchLoop, StartsAfterTheTreeListensThenReportsStatsAndLogPlayersEveryTwoSeconds) {
  FixtureServer server(
      {"--tcp", "0", "--udp", "0", "--line", "Ann joined", "--line", "Bob joined", "--line", "Bob left"});
  const std::uint16_t tcp = server.reported_port("tcp-port ");
  const std::uint16_t udp = server.reported_port("udp-port ");

  LoopRun run;
  // The network watcher publishes what the fixture's tree listens on.
  NetworkWatcherContext watcher{
      .descriptor = {},
      .job = server.engine->job,
      .network_watch = std::make_shared<NetworkWatch>(),
      .port_ranges = std::make_shared<PortRanges>(),
      .probe_mode = false,
      .flags = run.flags,
      .stop = run.stop,
  };
  watcher.descriptor.ports = {core::descriptor::Port{.name = "game",
                                                     .proto = core::descriptor::PortProto::udp,
                                                     .port = udp,
                                                     .expose = false,
                                                     .service = std::nullopt},
                              core::descriptor::Port{.name = "query",
                                                     .proto = core::descriptor::PortProto::tcp,
                                                     .port = tcp,
                                                     .expose = false,
                                                     .service = std::nullopt}};
  auto watcher_thread = supervisor::spawn_thread(
      {}, [watcher = std::move(watcher)]() mutable { run_network_watcher(std::move(watcher)); });
  ASSERT_TRUE(watcher_thread.has_value());

  WatchLoopState state = run.state();
  state.declared_ports = {{udp, P::udp}, {tcp, P::tcp}};
  state.ports_map = {{"game", udp}, {"query", tcp}};
  state.player_count = PlayerCount::log_regex;
  state.server = server.engine;
  run.start(std::move(state));
  run.flags.ready_signal->store(true);

  ASSERT_TRUE(run.events.wait_for<Stats>(2));
  ASSERT_TRUE(run.events.wait_for<Players>(2));
  const auto all = run.events.all();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(std::get<ServerPorts>(all[0].event), (ServerPorts{"srv-7", {{"game", udp}, {"query", tcp}}}));
  EXPECT_EQ(std::get<ServerStarted>(all[1].event), ServerStarted{"srv-7"});
  EXPECT_EQ(run.run_state(), run_state::running);
  // Then statistics and players alternate, the first a full check interval after the loop began.
  std::vector<Clock::time_point> stats_times;
  for (std::size_t i = 2; i < all.size(); ++i) {
    if (const auto* stats = std::get_if<Stats>(&all[i].event)) {
      EXPECT_EQ(stats->server_id, "srv-7");
      EXPECT_GT(stats->rss_kb, 0u);
      stats_times.push_back(all[i].at);
      ASSERT_LT(i + 1, all.size());
      EXPECT_EQ(std::get<Players>(all[i + 1].event), (Players{"srv-7", 1, std::nullopt, {}}));
    }
  }
  ASSERT_GE(stats_times.size(), 2u);
  EXPECT_GE(stats_times[0] - run.started_at, watch_loop_check_interval);
  EXPECT_GE(stats_times[1] - stats_times[0], watch_loop_check_interval);
  EXPECT_FALSE(run.flags.network_failed->load());

  EXPECT_TRUE(run.ends());
  EXPECT_TRUE(watcher_thread->join().has_value());
}

TEST(WatchLoop, RconPlayersAreAskedWithThePlayersCommand) {
  FixtureServer server({"--rcon", "s3cret"});
  const std::uint16_t rcon_port = server.reported_port("rcon-port ");
  struct Case {
    std::string command;
    std::optional<Players> players;  // none: no players event
  };
  const std::vector<Case> cases{
      {R"(echo [{"DisplayName":"Ann","SteamID":"7656"}])",
       Players{"srv-7", 1, std::nullopt, {{"Ann", "7656", "steam"}}}},
      {"echo []", Players{"srv-7", 0, std::nullopt, {}}},
      {R"(echo {"players":[]})", std::nullopt},
      {R"(echo [{"name":"Ann"},{"id":1}])", std::nullopt},
  };
  // Every case runs at once, each with a loop of its own against the same server.
  std::vector<std::unique_ptr<LoopRun>> runs;
  for (const auto& c : cases) {
    auto run = std::make_unique<LoopRun>();
    WatchLoopState state = run->state();
    state.player_count = PlayerCount::rcon;
    state.players_command = c.command;
    state.rcon =
        supervisor::RconTarget{fmt::format("127.0.0.1:{}", rcon_port), "s3cret", supervisor::RconProtocol::source};
    state.server = server.engine;
    run->start(std::move(state));
    run->flags.ready_signal->store(true);
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Two statistics reports mean the first check's players report had its turn.
    ASSERT_TRUE(runs[i]->events.wait_for<Stats>(2)) << cases[i].command;
    auto players = runs[i]->events.of_kind<Players>();
    if (cases[i].players) {
      ASSERT_FALSE(players.empty()) << cases[i].command;
      EXPECT_EQ(players.front(), *cases[i].players) << cases[i].command;
    } else {
      EXPECT_TRUE(players.empty()) << cases[i].command;
    }
  }
}

TEST(WatchLoop, ExtensionPlayersComeFirstAndAFailingOneGivesWayToTheLog) {
  FixtureServer server({"--line", "Ann joined", "--line", "Bob joined"});
  struct Case {
    const char* what;
    bool fails;
    std::optional<std::vector<PlayerEntry>> answer;
    Players expected;
    bool asked_every_check;  // else asked once, then never again
  };
  const std::vector<Case> cases{
      {"an answer", false, std::vector<PlayerEntry>{{"Zed", "z1", "steam"}},
       Players{"srv-7", 1, std::nullopt, {{"Zed", "z1", "steam"}}}, true},
      {"an error answer", false, std::nullopt, Players{"srv-7", 2, std::nullopt, {}}, true},
      {"an internal failure", true, std::nullopt, Players{"srv-7", 2, std::nullopt, {}}, false},
  };
  std::vector<std::unique_ptr<LoopRun>> runs;
  std::vector<std::shared_ptr<FakeExtension>> extensions;
  for (const auto& c : cases) {
    auto extension = std::make_shared<FakeExtension>();
    extension->players_fail = c.fails;
    extension->players_answer = c.answer;
    auto run = std::make_unique<LoopRun>();
    WatchLoopState state = run->state();
    state.player_count = PlayerCount::log_regex;
    state.server = server.engine;
    state.extension_watch = extension->watch(extension, true);
    run->start(std::move(state));
    run->flags.ready_signal->store(true);
    runs.push_back(std::move(run));
    extensions.push_back(std::move(extension));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(runs[i]->events.wait_for<Players>(3)) << cases[i].what;
    auto players = runs[i]->events.of_kind<Players>();
    for (const auto& p : players) EXPECT_EQ(p, cases[i].expected) << cases[i].what;
    EXPECT_TRUE(runs[i]->ends());
    if (cases[i].asked_every_check) {
      EXPECT_GE(extensions[i]->players_call_count(), 3) << cases[i].what;
    } else {
      EXPECT_EQ(extensions[i]->players_call_count(), 1) << cases[i].what;
    }
  }
}

TEST(WatchLoop, NoPeriodicReportsAfterAStop) {
  FixtureServer server({});
  LoopRun run;
  WatchLoopState state = run.state();
  state.player_count = PlayerCount::log_regex;
  state.server = server.engine;
  run.start(std::move(state));
  run.flags.ready_signal->store(true);
  ASSERT_TRUE(run.events.wait_for<Stats>(1));
  run.stop->store(true);
  const std::size_t seen = run.events.of_kind<Stats>().size();
  // A check that was already under way may finish; none begins after it.
  std::this_thread::sleep_for(watch_loop_check_interval * 2);
  EXPECT_LE(run.events.of_kind<Stats>().size(), seen + 1);
}

}  // namespace
}  // namespace vantrel::game::runner
