#include "game/runner/network/tunnel.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "game/runner/runner_tick.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/held_job.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

using protocol::Event;
using testing::EventCollector;

TunnelWatch fresh_watch() {
  return TunnelWatch{
      .server_id = "srv-1",
      .tally = std::make_shared<HandshakeTally>(),
      .echo = std::make_shared<EchoState>(0),
      .handshake_failed = std::make_shared<std::atomic<bool>>(false),
  };
}

const std::string kTimeout = "Handshake did not complete after 5 seconds, retrying (try 2)";
const std::string kSuccess = "DEBUG: peer(abc) - Received handshake response";

TEST(TunnelLog, RoutineDebugLinesAreRecognised) {
  struct Case {
    std::string line;
    bool routine;
  };
  const std::vector<Case> cases{
      {"DEBUG: peer(x) - Sending keepalive packet", true},
      {"2024/01/01 DEBUG: peer(x) - Receiving keepalive packet  \t", true},
      {"DEBUG: peer(x) - Sending handshake initiation", true},
      {"DEBUG: peer(x) - Received handshake response", true},
      {"DEBUG: peer(x) - Received handshake initiation", true},
      {"DEBUG: peer(x) - Sending handshake response", true},
      {"DEBUG: peer(x) Sending keepalive packet", false},  // no " - "
      {"INFO: peer(x) - Sending keepalive packet", false},
      {"DEBUG: peer(x) - Sending keepalive packet now", false},
      {"DEBUG: peer(x) - Interface state was Down, requested Up", false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tunnel_log_line(c.line), c.routine) << c.line;
}

TEST(TunnelLog, OnlyTheFirstSuccessAndTheFirstThreeTimeoutsAreEchoed) {
  TunnelWatch watch = fresh_watch();
  EXPECT_EQ(handle_tunnel_log_line(watch, kSuccess), "srv-1: tunnel handshake");
  EXPECT_EQ(handle_tunnel_log_line(watch, kSuccess), std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handle_tunnel_log_line(watch, kTimeout), "srv-1: tunnel handshake timed out");
  EXPECT_EQ(handle_tunnel_log_line(watch, kTimeout), std::nullopt);
  EXPECT_EQ(handle_tunnel_log_line(watch, "DEBUG: peer(x) - Sending keepalive packet"), std::nullopt);
  EXPECT_EQ(handle_tunnel_log_line(watch, " \t "), std::nullopt);
  EXPECT_EQ(handle_tunnel_log_line(watch, ""), std::nullopt);
  EXPECT_EQ(handle_tunnel_log_line(watch, "ERROR: could not resolve endpoint"),
            "srv-1: [wireproxy] ERROR: could not resolve endpoint");
}

TEST(TunnelLog, TenTimeoutsInARowRaiseTheFlagOnceAndASuccessStartsTheCountAgain) {
  TunnelWatch interrupted = fresh_watch();
  for (int i = 0; i < 9; ++i) (void)handle_tunnel_log_line(interrupted, kTimeout);
  (void)handle_tunnel_log_line(interrupted, kSuccess);
  for (int i = 0; i < 9; ++i) (void)handle_tunnel_log_line(interrupted, kTimeout);
  EXPECT_FALSE(interrupted.handshake_failed->load());

  TunnelWatch failing = fresh_watch();
  for (int i = 0; i < 9; ++i) (void)handle_tunnel_log_line(failing, kTimeout);
  EXPECT_FALSE(failing.handshake_failed->load());
  (void)handle_tunnel_log_line(failing, "Handshake did not complete after 5 seconds");
  EXPECT_TRUE(failing.handshake_failed->load());
  EXPECT_TRUE(failing.tally->reported);
  // Once reported, never again for this tunnel, whatever follows.
  failing.handshake_failed->store(false);
  for (int i = 0; i < 20; ++i) (void)handle_tunnel_log_line(failing, kTimeout);
  EXPECT_FALSE(failing.handshake_failed->load());
}

// A runner with a tunnel program from the fake, driven by its tick as the worker's loop
// drives it.
class TunnelRun : public ::testing::Test {
 protected:
  TunnelRun() : runner_(collector_.sink(), "0123456789ab") {}

  ~TunnelRun() override {
    job_may_end_->store(true);
    stop_gateway_tunnel(runner_);
  }

  // A job of `server_id` whose thread runs until the test lets it end.
  void give_job(const std::string& server_id, std::string_view state) {
    ASSERT_TRUE(testing::give_held_job(runner_, server_id, state, job_may_end_));
  }

  void publish_console_input() {
    std::lock_guard guard(runner_.job->status->lock);
    using Handle = std::remove_cvref_t<decltype(*runner_.job->status->console_input)>;
    runner_.job->status->console_input = std::make_shared<Handle>();
  }

  // The fake's configuration: its steps, and a file where it writes its pid.
  std::string conf(const std::vector<std::string>& steps) {
    std::string text = "[Interface]\npid-file " + (dir_ / "tunnel.pid").string() + "\n";
    for (const auto& step : steps) text += step + "\n";
    const auto path = dir_ / ("tunnel-" + std::to_string(++confs_) + ".conf");
    test::write_file(path, text);
    return path.string();
  }

  pid_t tunnel_pid() {
    std::string text;
    EXPECT_TRUE(test::eventually([&] {
      text = std::filesystem::exists(dir_ / "tunnel.pid") ? test::read_file(dir_ / "tunnel.pid") : "";
      return text.ends_with('\n');
    }));
    return static_cast<pid_t>(std::stol(text));
  }

  std::vector<Event> events() const { return collector_.events(); }

  // Ticks until the collector holds `count` events.
  bool tick_until(std::size_t count) {
    return test::eventually([&] {
      runner_tick(runner_);
      return events().size() >= count;
    });
  }

  test::TempDir dir_;
  EventCollector collector_;
  RunnerState runner_;
  std::shared_ptr<std::atomic<bool>> job_may_end_ = std::make_shared<std::atomic<bool>>(false);
  int confs_ = 0;
};

TEST_F(TunnelRun, AMissingProgramIsReportedOnceAndLeavesNoTunnel) {
  give_job("srv-1", run_state::running);
  start_gateway_tunnel(runner_, "srv-1", (dir_ / "no-such-proxy").string(), conf({}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0],
            Event(protocol::event::TunnelFailed{
                .server_id = "srv-1", .message = "The connection to the Vantrel network could not be started"}));
  EXPECT_FALSE(runner_.tunnel.has_value());
  runner_tick(runner_);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(TunnelRun, TenTimeoutsOverBothStreamsAfterAStrayByteEndTheTunnelWithOneHandshakeFailure) {
  give_job("srv-1", run_state::running);
  // Invalid UTF-8 and a carriage return first: the readers must read on past them.
  start_gateway_tunnel(
      runner_, "srv-1", test::test_program("fake_tunnel"),
      conf({"out-hex 66ff6f80", "out-crlf Interface up", "repeat 5 out " + kTimeout, "repeat 5 err " + kTimeout}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], Event(protocol::event::TunnelStarted{.server_id = "srv-1"}));
  const pid_t pid = tunnel_pid();

  ASSERT_TRUE(tick_until(2));
  EXPECT_EQ(events()[1], Event(protocol::event::TunnelHandshakeFailed{.server_id = "srv-1"}));
  EXPECT_FALSE(runner_.tunnel.has_value());
  EXPECT_FALSE(test::process_alive(pid));
  for (int i = 0; i < 5; ++i) runner_tick(runner_);
  EXPECT_EQ(events().size(), 2u) << "no tunnel-failed follows a handshake failure";
}

// On one stream: the two readers run side by side, so lines of different streams may be
// counted in any order.
TEST_F(TunnelRun, NineTimeoutsASuccessAndNineMoreKeepTheTunnel) {
  give_job("srv-1", run_state::running);
  start_gateway_tunnel(runner_, "srv-1", test::test_program("fake_tunnel"),
                       conf({"repeat 9 err " + kTimeout, "err " + kSuccess, "repeat 9 err " + kTimeout,
                             "pid-file " + (dir_ / "done").string()}));
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir_ / "done"); }));
  // The readers may still be on their last lines; give them every chance to count.
  for (int i = 0; i < 20; ++i) {
    runner_tick(runner_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(runner_.tunnel.has_value());
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(TunnelRun, AProgramThatExitsIsReportedOnceAsStopped) {
  give_job("srv-1", run_state::running);
  start_gateway_tunnel(runner_, "srv-1", test::test_program("fake_tunnel"), conf({"out started", "exit 1"}));
  ASSERT_TRUE(tick_until(2));
  EXPECT_EQ(events()[1], Event(protocol::event::TunnelFailed{.server_id = "srv-1",
                                                             .message = "The connection to the gateway stopped."}));
  EXPECT_FALSE(runner_.tunnel.has_value());
  for (int i = 0; i < 5; ++i) runner_tick(runner_);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(TunnelRun, APendingRequestStartsOnceTheServerHasItsProcess) {
  give_job("srv-1", run_state::starting);
  runner_.pending_tunnel = PendingTunnel{"srv-1", test::test_program("fake_tunnel"), conf({})};
  for (int i = 0; i < 3; ++i) runner_tick(runner_);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(runner_.pending_tunnel.has_value());

  publish_console_input();
  runner_tick(runner_);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], Event(protocol::event::TunnelStarted{.server_id = "srv-1"}));
  EXPECT_FALSE(runner_.pending_tunnel.has_value());
  EXPECT_TRUE(runner_.tunnel.has_value());
}

TEST_F(TunnelRun, APendingRequestForAnotherServerIsDroppedQuietly) {
  give_job("srv-1", run_state::running);
  runner_.pending_tunnel = PendingTunnel{"srv-2", test::test_program("fake_tunnel"), conf({})};
  runner_tick(runner_);
  EXPECT_FALSE(runner_.pending_tunnel.has_value());
  EXPECT_FALSE(runner_.tunnel.has_value());
  EXPECT_TRUE(events().empty());
}

TEST_F(TunnelRun, TheTunnelEndsWithoutAnEventWhenTheJobEnds) {
  give_job("srv-1", run_state::running);
  start_gateway_tunnel(runner_, "srv-1", test::test_program("fake_tunnel"), conf({}));
  const pid_t pid = tunnel_pid();
  runner_tick(runner_);
  EXPECT_TRUE(runner_.tunnel.has_value());

  job_may_end_->store(true);
  ASSERT_TRUE(test::eventually([&] { return runner_.job->thread.is_finished(); }));
  runner_tick(runner_);
  EXPECT_FALSE(runner_.tunnel.has_value());
  EXPECT_FALSE(test::process_alive(pid)) << "the tick waits for the program";
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace vantrel::game::runner
