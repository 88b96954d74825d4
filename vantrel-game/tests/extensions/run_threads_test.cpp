// The threads that carry an extension through a run, driven directly: the worker with a
// real fixture game server taking its commands, the ready checker and the end-of-run call
// on real threads and the monotonic clock.
#include "game/extensions/run_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/extensions/registry.hpp"
#include "supervisor/threads/channel.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/monitored_server.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_extension.hpp"

namespace vantrel::game::extensions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::Event;
using runner::RunnerErrorCode;
using testing::TestExtensionLog;
using testing::TestExtensionScope;
using testing::TestExtensionScript;

WatchAction command(std::string text) { return watch_action::ConsoleCommand{std::move(text)}; }
WatchAction host_line(std::string text) { return watch_action::HostLine{std::move(text)}; }

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The fixture game server run by the process monitor, taking commands on its standard
// input and printing what they say.
struct CommandedServer {
  std::shared_ptr<supervisor::ProcessEngine> engine = test::fixture_engine({"--ready-line", "fixture ready"});
  test::MonitoredServer monitor{engine};

  CommandedServer() { EXPECT_TRUE(monitor.wait_for_text("fixture ready").has_value()); }

  // When the line arrived, waiting for it.
  Clock::time_point arrival(std::string_view text) {
    EXPECT_TRUE(monitor.wait_for_text(text).has_value()) << text;
    return Clock::now();
  }

  [[nodiscard]] std::size_t lines_saying(std::string_view text) const {
    const auto lines = monitor.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const test::SunkLine& line) { return line.text == text; }));
  }

  ~CommandedServer() { monitor.request_stop(); }
};

// A clock that stands still until the test moves it.
struct SteeredClock {
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);

  [[nodiscard]] WatchClock clock() const {
    return [ticks = ticks] { return Clock::time_point(Clock::duration(ticks->load())); };
  }
  void set(Clock::duration since_start) { ticks->store(since_start.count()); }
};

TEST(WatchWorker, CommandsAreOneSecondApartAndGoOutAsGiven) {
  TestExtensionScope extension({});
  testing::EventCollector events;
  CommandedServer server;
  ExtensionRun run = extension.prepared_run(events.sink());
  const SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  extension_watch(run, server.engine, std::nullopt, stop, events.sink());

  // Measured from when the commands were given: the second cannot go out before one pace
  // has passed, the third (the blank one is dropped) before two, however late a loaded
  // machine delivers each line.
  const Clock::time_point given = Clock::now();
  send_watch_actions(run, {command("echo one"), command("echo two"), command(" \t "), command("  say hi  ")});
  (void)server.arrival("one");
  const Clock::time_point two = server.arrival("two");
  const Clock::time_point hi = server.arrival("Unknown command:   say hi  ");
  EXPECT_GE(two - given, 1s);
  EXPECT_GE(hi - given, 2s);

  extension_stop_hook(std::move(run), false, events.sink());
  for (const auto& line : server.monitor.lines()) {
    EXPECT_NE(line.text, "Unknown command:  \t ") << "a blank command is never sent";
  }
}

// The repeat window, on a clock the test moves: the same text is dropped for 30 s after
// it went out, and sent again from then on.
TEST(WatchWorker, TheSameCommandWaitsOutItsThirtySeconds) {
  TestExtensionScope extension({});
  testing::EventCollector events;
  CommandedServer server;
  SteeredClock steered;
  ExtensionRun run = extension.prepared_run(events.sink());
  extension_watch(run, server.engine, std::nullopt, std::make_shared<std::atomic<bool>>(false), events.sink(),
                  steered.clock());

  // The worker notes when a command went out after typing it; a host line behind the
  // commands tells that it is done with them before the clock moves on.
  const auto carry_out = [&](std::vector<WatchAction> actions) {
    const std::size_t before = events.events().size();
    actions.push_back(host_line("done"));
    send_watch_actions(run, std::move(actions));
    ASSERT_TRUE(events.wait_for(before + 1));
  };
  carry_out({command("echo alpha")});
  (void)server.arrival("alpha");
  steered.set(5s);
  carry_out({command("echo alpha"), command("echo beta")});
  (void)server.arrival("beta");
  steered.set(30s - 1ns);
  carry_out({command("echo alpha"), command("echo beta"), command("echo gamma")});
  (void)server.arrival("gamma");
  EXPECT_EQ(server.lines_saying("alpha"), 1u);
  steered.set(30s);
  carry_out({command("echo alpha"), command("echo beta"), command("echo delta")});
  (void)server.arrival("delta");

  extension_stop_hook(std::move(run), false, events.sink());
  EXPECT_EQ(server.lines_saying("alpha"), 2u);
  EXPECT_EQ(server.lines_saying("beta"), 1u) << "sent at 5 s, so still within its window at 30 s";
}

TEST(WatchWorker, AStopDuringThePacingWaitDropsThatCommandAndEveryLaterOne) {
  TestExtensionScope extension({});
  testing::EventCollector events;
  CommandedServer server;
  ExtensionRun run = extension.prepared_run(events.sink());
  const SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  extension_watch(run, server.engine, std::nullopt, stop, events.sink());

  send_watch_actions(run, {command("echo first"), command("echo second"), command("echo third")});
  (void)server.arrival("first");
  stop->store(true);  // "second" is waiting out its second
  extension_stop_hook(std::move(run), true, events.sink());
  EXPECT_EQ(server.lines_saying("second"), 0u);
  EXPECT_EQ(server.lines_saying("third"), 0u);
}

TEST(WatchWorker, ARefusedCommandIsReportedAndStillCounts) {
  TestExtensionScope extension({});
  testing::EventCollector events;
  // Never started: it takes no commands.
  const auto idle = test::fixture_engine({});
  const std::string said = test::capture_stderr([&] {
    ExtensionRun run = extension.prepared_run(events.sink());
    extension_watch(run, idle, std::nullopt, std::make_shared<std::atomic<bool>>(false), events.sink());
    send_watch_actions(run, {command("say a"), command("say a"), command("say b")});
    extension_stop_hook(std::move(run), false, events.sink());
  });
  EXPECT_EQ(count_of(said, "The \"x\" extension's console command was not accepted.\n"), 2u) << said;
}

TEST(WatchWorker, CarriesOutSignInsHostLinesAndTheFirstFailure) {
  TestExtensionScope extension({});
  testing::EventCollector events;
  const SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  ExtensionRun run = extension.prepared_run(events.sink());
  const std::shared_ptr<ExtensionErrorSlot> error = run.error;
  const std::string said = test::capture_stderr([&] {
    extension_watch(run, nullptr, std::nullopt, stop, events.sink());
    send_watch_actions(run, {
                                watch_action::ShowSignIn{.expires_in_secs = 600,
                                                         .url = "https://sign.vendor.test/d?u=1",
                                                         .code = "ABCD-EFGH",
                                                         .purpose = protocol::SignInPurpose::server},
                                watch_action::ShowSignIn{.url = "https://vendor.test/device"},
                                watch_action::ShowSignIn{.url = "http://vendor.test/device", .code = "NOPE"},
                                watch_action::ShowSignIn{.url = "https://vendor.test.evil.test/device"},
                                watch_action::ShowSignIn{.url = "https://notvendor.test/device"},
                                watch_action::SignedIn{.purpose = protocol::SignInPurpose::server},
                                host_line("Signing in to x."),
                                watch_action::Fail{.code = RunnerErrorCode::account_not_allowed, .message = "first"},
                                watch_action::Fail{.code = RunnerErrorCode::extension_failed, .message = "second"},
                            });
    extension_stop_hook(std::move(run), false, events.sink());
  });

  const std::vector<Event> expected = {
      protocol::event::SignIn{.server_id = "srv-x",
                              .purpose = protocol::SignInPurpose::server,
                              .url = "https://sign.vendor.test/d?u=1",
                              .code = "ABCD-EFGH",
                              .expires_in_secs = 600},
      protocol::event::SignIn{.server_id = "srv-x", .url = "https://vendor.test/device"},
      protocol::event::SignedIn{.server_id = "srv-x", .purpose = protocol::SignInPurpose::server},
      protocol::event::ServerLog{.server_id = "srv-x", .line = "Signing in to x.", .stream = "host"},
  };
  EXPECT_EQ(events.events(), expected);
  EXPECT_EQ(protocol::format_event_line(expected[1]),
            "{\"event\":\"sign-in\",\"serverId\":\"srv-x\",\"purpose\":"
            "\"server\",\"url\":\"https://vendor.test/"
            "device\"}\n");
  EXPECT_EQ(count_of(said,
                     "The \"x\" extension asked to show a sign-in it may not: "
                     "This game asked to send you to a sign-in "
                     "page Vantrel does not trust, so it was not shown.\n"),
            3u)
      << said;
  ExtensionRun holder_of_the_slot;
  holder_of_the_slot.error = error;
  EXPECT_EQ(extension_error_snapshot(holder_of_the_slot), (RunnerError{RunnerErrorCode::account_not_allowed, "first"}));
  EXPECT_TRUE(stop->load());
}

// A watcher that asks faster than its worker carries out loses the newest actions, and
// the run says so once.
TEST(SendWatchActions, AFullChannelDropsTheNewestAndTheRunSaysSoOnce) {
  TestExtensionScope extension({});
  testing::EventCollector events;
  ExtensionRun run = extension.prepared_run(events.sink());
  // A channel nobody takes from, standing in for a worker that is far behind.
  auto channel = supervisor::make_bounded_channel<WatchAction>(kWatchChannelBound);
  run.watch_sender = std::move(channel.sender);
  std::vector<WatchAction> many;
  for (std::size_t i = 0; i < kWatchChannelBound + 5; ++i) many.push_back(host_line(std::to_string(i)));

  const std::string said = test::capture_stderr([&] {
    send_watch_actions(run, many);
    send_watch_actions(run, {host_line("later")});
  });
  EXPECT_EQ(said.substr(said.find(']') + 2),
            "The \"x\" extension asked for more than Vantrel could carry out; "
            "some of its requests were dropped.\n");
  for (std::size_t i = 0; i < kWatchChannelBound; ++i) {
    auto received = channel.receiver.try_receive();
    ASSERT_TRUE(received.item.has_value()) << i;
    EXPECT_EQ(std::get<watch_action::HostLine>(*received.item).text, std::to_string(i));
  }
  EXPECT_EQ(channel.receiver.try_receive().status, supervisor::ReceiveStatus::empty);
}

// The run's flags for one ready checker.
struct ReadyFlags {
  SharedFlag ready = std::make_shared<std::atomic<bool>>(false);
  SharedFlag finished = std::make_shared<std::atomic<bool>>(false);
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
};

std::vector<protocol::event::ServerLog> host_lines(const std::vector<Event>& events) {
  std::vector<protocol::event::ServerLog> lines;
  for (const auto& event : events) {
    if (const auto* log = std::get_if<protocol::event::ServerLog>(&event)) lines.push_back(*log);
  }
  return lines;
}

TEST(ReadyChecker, AsksEveryTwoSecondsUntilTheServerAnswersThenSaysSoOnce) {
  auto answers = std::make_shared<std::atomic<int>>(0);
  TestExtensionScope extension({.ready = [answers](const AccessContext& context) -> std::expected<bool, RunnerError> {
                                 EXPECT_EQ(context.extension_name, "x");
                                 EXPECT_EQ(context.server_id, "srv-x");
                                 EXPECT_FALSE(context.give_up());
                                 return ++*answers == 2;
                               }},
                               true);
  testing::EventCollector events;
  const ReadyFlags flags;
  const ExtensionRun run = extension.prepared_run(events.sink());
  const Clock::time_point started = Clock::now();
  auto thread = extension_ready_hook(run, ResolvedAccess{.ports = {{"game", 25565}}, .secrets = {}}, flags.ready,
                                     flags.finished, flags.stop, events.sink());
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(thread->join().has_value());

  const TestExtensionLog log = extension.log();
  ASSERT_EQ(log.ready_calls.size(), 2u);
  EXPECT_GE(log.ready_calls[0] - started, 2s);
  EXPECT_GE(log.ready_calls[1] - log.ready_calls[0], 2s);
  EXPECT_TRUE(flags.ready->load());
  EXPECT_EQ(
      host_lines(events.events()),
      (std::vector<protocol::event::ServerLog>{
          {.server_id = "srv-x", .line = "Ready: the x extension found the server answering.", .stream = "host"}}));
}

TEST(ReadyChecker, ReadinessSeenMeanwhileGivesNoLine) {
  const ReadyFlags flags;
  TestExtensionScope extension(
      {.ready = [ready = flags.ready](const AccessContext&) -> std::expected<bool, RunnerError> {
        ready->store(true);  // the console's marker came first
        return true;
      }},
      true);
  testing::EventCollector events;
  const ExtensionRun run = extension.prepared_run(events.sink());
  auto thread = extension_ready_hook(run, {}, flags.ready, flags.finished, flags.stop, events.sink());
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(thread->join().has_value());
  EXPECT_EQ(extension.log().ready_calls.size(), 1u);
  EXPECT_TRUE(events.events().empty());
}

TEST(ReadyChecker, APanickingExtensionIsNeverAskedAgain) {
  TestExtensionScope extension(
      {.ready = [](const AccessContext&) -> std::expected<bool, RunnerError> { throw std::runtime_error("bug"); }},
      true);
  testing::EventCollector events;
  const ReadyFlags flags;
  const ExtensionRun run = extension.prepared_run(events.sink());
  const std::string said = test::capture_stderr([&] {
    auto thread = extension_ready_hook(run, {}, flags.ready, flags.finished, flags.stop, events.sink());
    ASSERT_TRUE(thread.has_value());
    ASSERT_TRUE(thread->join().has_value()) << "it ends by itself";
  });
  EXPECT_NE(said.find("The \"x\" extension panicked checking whether a server "
                      "was ready; only its log can say so for "
                      "the rest of this run.\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(extension.log().ready_calls.size(), 1u);
  EXPECT_FALSE(flags.ready->load());
  EXPECT_TRUE(events.events().empty());
}

TEST(ReadyChecker, AStopEndsItWithinItsSlice) {
  TestExtensionScope extension({}, true);
  testing::EventCollector events;
  const ReadyFlags flags;
  const ExtensionRun run = extension.prepared_run(events.sink());
  auto thread = extension_ready_hook(run, {}, flags.ready, flags.finished, flags.stop, events.sink());
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(test::eventually([&] { return !extension.log().ready_calls.empty(); }));
  const Clock::time_point stopped = Clock::now();
  flags.stop->store(true);
  ASSERT_TRUE(thread->join().has_value());
  // Far less than the interval it was sleeping out, whatever the machine's load.
  EXPECT_LT(Clock::now() - stopped, std::chrono::milliseconds(kReadyCheckInterval) / 4);
  EXPECT_EQ(extension.log().ready_calls.size(), 1u);
}

// The run's extension as the runner holds it, with its worker started, for the end-of-run
// call.
struct WatchedRun {
  TestExtensionScope extension;
  testing::EventCollector events;
  ExtensionRun run;

  explicit WatchedRun(TestExtensionScript script)
      : extension(std::move(script)), run(extension.prepared_run(events.sink())) {
    extension_watch(run, nullptr, std::nullopt, std::make_shared<std::atomic<bool>>(false), events.sink());
  }
};

TEST(ExtensionStopHook, QueuedActionsGoOutBeforeTheOneEndOfRunCall) {
  WatchedRun watched({.on_stopped = [](const ExtensionContext& context, bool failed) {
    EXPECT_EQ(context.server_id, "srv-x");
    EXPECT_EQ(context.purpose, "x");
    EXPECT_EQ(context.store_folder, std::filesystem::path("/data/extensions/x"));
    EXPECT_EQ(context.server_record_path, std::filesystem::path("/data/servers/srv-x/.vantrel/extensions/x.json"));
    EXPECT_EQ(context.vendor_hosts, std::vector<std::string>{"vendor.test"});
    EXPECT_FALSE(context.stop->load());
    context.sink(host_tagged_message(context.server_id, failed ? "ended failed" : "ended cleanly"));
  }});
  send_watch_actions(watched.run, {host_line("one"), host_line("two")});
  extension_stop_hook(std::move(watched.run), false, watched.events.sink());

  std::vector<std::string> lines;
  for (const auto& log : host_lines(watched.events.events())) lines.push_back(log.line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "ended cleanly"}));
  EXPECT_EQ(watched.extension.log().stopped_flags, std::vector<bool>{false});
}

TEST(ExtensionStopHook, ASlowCallIsLeftAfterTenSeconds) {
  auto release = std::make_shared<std::promise<void>>();
  WatchedRun watched({.on_stopped = [done = release->get_future().share()](const ExtensionContext&, bool) {
    (void)done.wait_for(12s);
  }});
  Clock::time_point began;
  Clock::time_point returned;
  const std::string said = test::capture_stderr([&] {
    began = Clock::now();
    extension_stop_hook(std::move(watched.run), true, watched.events.sink());
    returned = Clock::now();
  });
  EXPECT_GE(returned - began, 10s);
  EXPECT_LT(returned - began, 12s);
  EXPECT_NE(said.find("The \"x\" extension took too long after a server stopped.\n"), std::string::npos) << said;
  // The call goes on alone and ends once its wait does.
  EXPECT_TRUE(watched.extension.log().stopped_flags.empty());
  release->set_value();
  EXPECT_TRUE(watched.extension.wait_until([](const TestExtensionLog& log) { return log.stopped_flags.size() == 1; }));
}

TEST(ExtensionStopHook, APanickingCallIsContainedAndAnsweredInTime) {
  WatchedRun watched({.on_stopped = [](const ExtensionContext&, bool) { throw std::runtime_error("bug"); }});
  const std::string said =
      test::capture_stderr([&] { extension_stop_hook(std::move(watched.run), false, watched.events.sink()); });
  EXPECT_NE(said.find("The \"x\" extension panicked while a server stopped.\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("took too long"), std::string::npos) << said;
}

TEST(ExtensionStopHook, AWatcherSwitchedOffDuringTheRunGetsNoCall) {
  WatchedRun watched({});
  watched.run.disabled->store(true);
  const std::string said =
      test::capture_stderr([&] { extension_stop_hook(std::move(watched.run), false, watched.events.sink()); });
  EXPECT_TRUE(said.empty()) << said;
  EXPECT_TRUE(watched.extension.log().stopped_flags.empty());
}

TEST(ParsePlayerEntry, ReadsEachElementOrSpoilsTheAnswer) {
  struct Case {
    const char* list;
    std::vector<protocol::PlayerEntry> players;
    bool unreadable = false;
  };
  const std::vector<Case> cases{
      {R"([{"DisplayName":"Ann","name":"x","SteamID":42}])", {{"Ann", "42", "steam"}}},
      {R"([{"name":"Bo","platformId":"p","platform":"xbox"}])", {{"Bo", "p", "xbox"}}},
      {R"([{"name":"Cy","SteamID":-1}])", {{"Cy", std::nullopt, "steam"}}},
      {R"([{"name":"Di","SteamID":"7656","platformId":"p","platform":"xbox"}])", {{"Di", "7656", "steam"}}},
      {R"([{"name":"Ed","SteamID":1.5,"platform":7},{"name":"Flo","platformId":3},{"name":"Gus","platformId":-3}])",
       {{"Ed", std::nullopt, "steam"}, {"Flo", "3", std::nullopt}, {"Gus", std::nullopt, std::nullopt}}},
      {R"([])", {}},
      {R"([{"name":"Ann"},{"name":5}])", {{"Ann", std::nullopt, std::nullopt}}, true},
      {R"([{"DisplayName":7,"name":"Cy"}])", {}, true},
      {R"([{"platformId":"p"}])", {}, true},
      {R"(["Ann"])", {}, true},
  };
  for (const Case& c : cases) {
    const auto list = nlohmann::json::parse(c.list);
    auto next = list.cbegin();
    bool unreadable = false;
    std::vector<protocol::PlayerEntry> players;
    while (auto player = parse_player_entry(next, list.cend(), unreadable)) players.push_back(std::move(*player));
    EXPECT_EQ(players, c.players) << c.list;
    EXPECT_EQ(unreadable, c.unreadable) << c.list;
  }
}

}  // namespace
}  // namespace vantrel::game::extensions
