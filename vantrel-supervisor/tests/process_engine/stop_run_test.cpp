#include "supervisor/process_engine/stop_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "supervisor/job/spawn.hpp"
#include "supervisor/process_engine/console/delivery.hpp"
#include "supervisor/rcon/kept_connections.hpp"
#include "support/free_port.hpp"
#include "support/monitored_server.hpp"
#include "support/owned_fixture.hpp"

namespace vantrel::supervisor {
namespace {

using test::fixture_engine;
using test::MonitoredServer;
using test::stop_progress_lines;
using test::StopProgress;

const std::string ready_line = "[12:00:00] [Server thread/INFO]: Done (1.2s)! For help, type \"help\"";

std::vector<std::string> texts(const std::vector<StopProgress>& progress) {
  std::vector<std::string> result;
  for (const auto& p : progress) result.push_back(p.text);
  return result;
}

// Runs the fixture with `args` under `plan`, asks it to stop once it is ready
// and gives the stop progress lines.
struct StoppedRun {
  std::expected<void, std::string> result;
  std::vector<test::SunkLine> lines;
  std::vector<StopProgress> progress;
};

StoppedRun stop_fixture(std::vector<std::string> args, StopPlan plan,
                        const std::function<void(ProcessEngine&)>& adjust = {}) {
  args.insert(args.end(), {"--ready-line", ready_line});
  auto engine = fixture_engine(std::move(args));
  engine->settings.stop_plan = std::move(plan);
  if (adjust) adjust(*engine);
  MonitoredServer server(engine, {.stop_when_ready = true});
  StoppedRun run;
  run.result = server.result();
  run.lines = server.lines();
  run.progress = stop_progress_lines(run.lines);
  return run;
}

TEST(StopPlanRun, ConsoleStepStopsAServerThatObeysStop) {
  auto run = stop_fixture({}, {{ConsoleStopStep{"stop"}, 30000}, {TerminateStopStep{}, 8000}, {KillStopStep{}, 0}});
  EXPECT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(texts(run.progress), std::vector<std::string>{"the server exited during the console step"});
  // The server's own answer comes before the supervisor's line about it.
  std::vector<std::string> tail;
  for (const auto& line : run.lines) {
    if (line.text == "stopping" || line.text.starts_with("Stop: ")) tail.push_back(line.text.substr(0, 8));
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"stopping", "Stop: th"}));
}

TEST(StopPlanRun, InterruptStepStopsAServerThatIgnoresItsConsole) {
  auto run = stop_fixture({"--ignore-stop"}, {{ConsoleStopStep{"stop"}, 300},
                                              {InterruptStopStep{}, 30000},
                                              {TerminateStopStep{}, 30000},
                                              {KillStopStep{}, 0}});
  EXPECT_TRUE(run.result.has_value()) << "a stop was asked for, so a signal's end is success";
  ASSERT_EQ(texts(run.progress),
            (std::vector<std::string>{"the server had not exited, so moving on to the interrupt step",
                                      "an interrupt asked the server to stop",
                                      "the server exited during the interrupt step"}));
  EXPECT_GE(run.progress[0].seconds, 0.3) << "the console step's wait was observed";
  EXPECT_LT(run.progress[2].seconds, 30.0);
}

// The supervisor's progress reaches the console while the server still runs, not only
// once it has ended: here the server ignores both steps and runs on.
TEST(StopPlanRun, ProgressReachesTheConsoleWhileTheServerRunsOn) {
  auto engine = fixture_engine({"--ignore-stop", "--ignore", "INT", "--ready-line", ready_line});
  engine->settings.stop_plan = {{ConsoleStopStep{"stop"}, 100}, {InterruptStopStep{}, 600000}, {KillStopStep{}, 0}};
  MonitoredServer server(engine, {.stop_when_ready = true});
  EXPECT_TRUE(server.wait_for(
      [](const test::SunkLine& line) { return line.text.starts_with("Stop: an interrupt asked the server to stop"); }));
}

TEST(StopPlanRun, KillStepEndsTheWholeTreeWhenSignalsAreIgnored) {
  auto run = stop_fixture(
      {"--ignore-stop", "--ignore", "INT", "--ignore", "TERM", "--grandchildren", "2"},
      {{ConsoleStopStep{"stop"}, 200}, {InterruptStopStep{}, 300}, {TerminateStopStep{}, 400}, {KillStopStep{}, 0}});
  EXPECT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_EQ(
      texts(run.progress),
      (std::vector<std::string>{
          "the server had not exited, so moving on to the interrupt step", "an interrupt asked the server to stop",
          "the server had not exited, so moving on to the terminate step",
          "the server had not exited, so moving on to the kill step", "the server exited during the kill step"}));
  EXPECT_GE(run.progress[0].seconds, 0.2);
  EXPECT_GE(run.progress[2].seconds, 0.2 + 0.3) << "the interrupt step's wait was observed";
  EXPECT_GE(run.progress[3].seconds, 0.2 + 0.3 + 0.4) << "the terminate step's wait was observed";

  std::vector<std::string> reported;
  for (const auto& line : run.lines) reported.push_back(line.text);
  auto grandchildren = test::pids_after(reported, "grandchild");
  ASSERT_EQ(grandchildren.size(), 2u);
  for (pid_t pid : grandchildren) {
    EXPECT_TRUE(test::eventually([pid] { return !test::process_alive(pid); })) << "grandchild " << pid;
  }
}

TEST(StopPlanRun, RconConsoleStepReachesTheServer) {
  for (auto protocol : {RconProtocol::source, RconProtocol::minecraft, RconProtocol::webrcon}) {
    const bool websocket = protocol == RconProtocol::webrcon;
    const std::uint16_t port = test::free_loopback_port();
    auto run = stop_fixture(
        {websocket ? "--webrcon" : "--rcon", "sesame", websocket ? "--webrcon-port" : "--rcon-port",
         std::to_string(port)},
        {{ConsoleStopStep{"stop"}, 30000}, {KillStopStep{}, 0}}, [&](ProcessEngine& engine) {
          engine.settings.console_route = RconTarget{"127.0.0.1:" + std::to_string(port), "sesame", protocol};
        });
    EXPECT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(texts(run.progress), std::vector<std::string>{"the server exited during the console step"})
        << "protocol " << static_cast<int>(protocol);
    bool said_stopping = false;
    for (const auto& line : run.lines) said_stopping = said_stopping || line.text == "stopping";
    EXPECT_TRUE(said_stopping) << "the command went over RCON, not standard input";
    if (protocol == RconProtocol::minecraft) {
      forget_rcon_connection(RconTarget{"127.0.0.1:" + std::to_string(port), "sesame", protocol});
    }
  }
}

// Waits too long for the clock last until the server exits; they neither overflow nor
// skip their step.
TEST(StopPlanRun, HugeWaitsLastUntilTheServerExits) {
  for (std::uint64_t wait_ms : {(std::uint64_t{1} << 63) - 1, std::numeric_limits<std::uint64_t>::max()}) {
    auto run = stop_fixture({"--ignore-stop", "--exit-after-ms", "1500"},
                            {{ConsoleStopStep{"stop"}, wait_ms}, {KillStopStep{}, 0}});
    EXPECT_TRUE(run.result.has_value()) << wait_ms;
    EXPECT_EQ(texts(run.progress), std::vector<std::string>{"the server exited during the console step"}) << wait_ms;
    bool ignored = false;
    for (const auto& line : run.lines) ignored = ignored || line.text == "ignoring stop";
    EXPECT_TRUE(ignored) << "the console step was carried out";
  }
}

TEST(StopPlanRun, EmptyPlanAndFinishedServerReportNothing) {
  // An empty plan leaves the server to exit by itself.
  auto run = stop_fixture({"--exit-after-ms", "500", "--exit-code", "9"}, {});
  EXPECT_TRUE(run.result.has_value()) << "a stop was asked for";
  EXPECT_TRUE(run.progress.empty());

  // A stop request that finds the server already gone at the first step: no
  // line.
  auto stop = make_shared_flag();
  auto finished = make_shared_flag();
  stop->store(true);
  finished->store(true);
  auto host = make_unbounded_channel<std::string>();
  supervise_process_tree(stop, finished, std::make_shared<ProcessControl>(), default_stop_plan(true), {},
                         std::move(host.sender));
  EXPECT_EQ(host.receiver.try_receive().status, ReceiveStatus::disconnected);
}

// A hook that does what the test tells it and records what it saw.
class ScriptedHook final : public StopHook {
 public:
  std::function<std::expected<void, std::string>(StopHookContext&)> body;
  std::atomic<bool> saw_expired{false};
  std::atomic<bool> returned{false};

  std::expected<void, std::string> run(StopHookContext& context) override {
    auto outcome = body(context);
    returned = true;
    return outcome;
  }
};

StopPlan extension_plan(std::shared_ptr<StopHook> hook, std::uint64_t wait_ms) {
  return {{ExtensionStopStep{"the test extension", std::move(hook)}, wait_ms},
          {TerminateStopStep{}, 30000},
          {KillStopStep{}, 0}};
}

TEST(StopPlanRun, ExtensionHookThatStopsTheServer) {
  auto hook = std::make_shared<ScriptedHook>();
  ProcessEngine* engine = nullptr;
  hook->body = [&](StopHookContext& context) -> std::expected<void, std::string> {
    context.report("saving the world");
    EXPECT_FALSE(context.expired());
    return send_server_command(*engine, "stop");
  };
  auto run = stop_fixture({}, extension_plan(hook, 30000), [&](ProcessEngine& e) { engine = &e; });
  EXPECT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(texts(run.progress),
            (std::vector<std::string>{"saving the world", "the test extension asked the server to stop",
                                      "the server exited during the extension step"}));
}

TEST(StopPlanRun, ExtensionHookFailures) {
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>(StopHookContext&)> body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"an error",
       [](StopHookContext&) { return std::expected<void, std::string>(std::unexpected("the game said no...")); },
       "the test extension could not ask the server to stop: the game said no"},
      {"a throw", [](StopHookContext&) -> std::expected<void, std::string> { throw std::runtime_error("broken"); },
       "the test extension could not ask the server to stop: it failed "
       "unexpectedly"},
  };
  for (const auto& c : cases) {
    auto hook = std::make_shared<ScriptedHook>();
    hook->body = c.body;
    auto run = stop_fixture({"--ignore-stop"}, extension_plan(hook, 200));
    EXPECT_TRUE(run.result.has_value()) << c.name;
    EXPECT_EQ(texts(run.progress),
              (std::vector<std::string>{c.line, "the server had not exited, so moving on to the terminate step",
                                        "the server exited during the terminate step"}))
        << c.name;
    ASSERT_EQ(run.progress.size(), 3u);
    EXPECT_GE(run.progress[1].seconds, 0.2) << c.name << ": the wait counts from the step's start";
  }
}

TEST(StopPlanRun, ExtensionHookThatOverrunsIsLeftToFinishAlone) {
  auto hook = std::make_shared<ScriptedHook>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hook->body = [&, released](StopHookContext& context) -> std::expected<void, std::string> {
    while (!context.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hook->saw_expired = true;
    released.wait();  // does not return when asked to
    return {};
  };
  auto run = stop_fixture({"--ignore-stop"}, extension_plan(hook, 300));
  EXPECT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(texts(run.progress),
            (std::vector<std::string>{"the test extension could not ask the server to stop: it had "
                                      "not finished after 0.3 s",
                                      "the server had not exited, so moving on to the terminate step",
                                      "the server exited during the terminate step"}));
  // The hook looks between naps, so it may learn of it only after the run has ended.
  EXPECT_TRUE(test::eventually([&] { return hook->saw_expired.load(); }))
      << "the hook learnt that the supervisor gave up";
  EXPECT_FALSE(hook->returned.load()) << "the plan went on without it";
  release.set_value();
  EXPECT_TRUE(test::eventually([&] { return hook->returned.load(); }));
}

// A hook whose success arrives when the server has already exited: both are reported,
// the success first. Only a failure gives way to the exit.
TEST(StopPlanRun, ExtensionSuccessAfterTheExitIsReportedBeforeTheExit) {
  for (bool succeeds : {true, false}) {
    auto stop = make_shared_flag();
    auto finished = make_shared_flag();
    stop->store(true);
    auto hook = std::make_shared<ScriptedHook>();
    hook->body = [finished, succeeds](StopHookContext&) -> std::expected<void, std::string> {
      finished->store(true);  // the server exits while the routine is still returning
      if (succeeds) return {};
      return std::unexpected(std::string("the game said no"));
    };
    auto host = make_unbounded_channel<std::string>();
    supervise_process_tree(stop, finished, std::make_shared<ProcessControl>(), extension_plan(hook, 30000), {},
                           std::move(host.sender));
    std::vector<std::string> progress;
    for (auto line = host.receiver.try_receive(); line.item; line = host.receiver.try_receive()) {
      progress.push_back(test::stop_progress(*line.item).value().text);
    }
    if (succeeds) {
      EXPECT_EQ(progress, (std::vector<std::string>{"the test extension asked the server to stop",
                                                    "the server exited during the extension step"}));
    } else {
      EXPECT_EQ(progress, std::vector<std::string>{"the server exited during the extension step"});
    }
  }
}

// A hook whose answer comes only after the supervisor has seen the server exit (a game's
// own API confirming the stop a moment after its server is gone): the exit is reported
// first, then a success that came within the hook's time; a failure, or an answer after
// that time, adds nothing.
TEST(StopPlanRun, ExtensionAnswerAfterTheExitIsReportedAfterIt) {
  struct Case {
    const char* name;
    bool succeeds;
    std::uint64_t wait_ms;
    bool answer_after_the_wait;
    std::vector<std::string> progress;
  };
  const std::string exited = "the server exited during the extension step";
  const std::vector<Case> cases = {
      {"success", true, 30000, false, {exited, "the test extension asked the server to stop"}},
      {"failure", false, 30000, false, {exited}},
      {"success too late", true, 300, true, {exited}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stop = make_shared_flag();
    auto finished = make_shared_flag();
    stop->store(true);
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<bool> running{false};
    auto hook = std::make_shared<ScriptedHook>();
    hook->body = [&running, answered, succeeds = c.succeeds](StopHookContext&) -> std::expected<void, std::string> {
      running = true;
      answered.wait();
      if (succeeds) return {};
      return std::unexpected(std::string("the game said no"));
    };
    auto host = make_unbounded_channel<std::string>();
    std::promise<void> supervisor_ended;
    auto ended = supervisor_ended.get_future();
    std::thread supervisor([&, sender = std::move(host.sender)]() mutable {
      supervise_process_tree(stop, finished, std::make_shared<ProcessControl>(), extension_plan(hook, c.wait_ms), {},
                             std::move(sender));
      supervisor_ended.set_value();
    });
    // No assertion may end the case before the supervisor thread is joined.
    EXPECT_TRUE(test::eventually([&] { return running.load(); }));
    finished->store(true);  // the server exits while the hook waits for its answer

    std::vector<std::string> progress;
    auto first = host.receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(first.status, ReceiveStatus::item);
    if (first.item) progress.push_back(test::stop_progress(*first.item).value().text);
    if (c.answer_after_the_wait) {
      EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the supervisor waited on";
    }
    answer.set_value();
    supervisor.join();
    for (auto line = host.receiver.try_receive(); line.item; line = host.receiver.try_receive()) {
      progress.push_back(test::stop_progress(*line.item).value().text);
    }
    EXPECT_EQ(progress, c.progress);
    EXPECT_TRUE(test::eventually([&] { return hook->returned.load(); }));
  }
}

TEST(StopPlanRun, InterruptThatCannotBeDeliveredIsReported) {
  // A control whose child has been collected: no signal can reach it.
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  auto fixture = test::start_owned_fixture(job, {});
  auto control = get_process_control(fixture.process);
  ASSERT_TRUE(signal_process_tree(*control, SignalKind::kill).has_value());
  ASSERT_TRUE(test::ended_within(fixture.process).has_value());

  auto stop = make_shared_flag();
  auto finished = make_shared_flag();
  stop->store(true);
  auto host = make_unbounded_channel<std::string>();
  std::thread supervisor([&, sender = std::move(host.sender)]() mutable {
    supervise_process_tree(stop, finished, control, {{InterruptStopStep{}, 100}, {KillStopStep{}, 0}}, {},
                           std::move(sender));
  });
  supervisor.join();
  std::vector<std::string> progress;
  for (auto line = host.receiver.try_receive(); line.item; line = host.receiver.try_receive()) {
    progress.push_back(test::stop_progress(*line.item).value().text);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"could not interrupt the server: the server did not accept the "
                                                "request to shut down",
                                                "the server had not exited, so moving on to the kill step",
                                                "the server exited during the kill step"}));
}

}  // namespace
}  // namespace vantrel::supervisor
