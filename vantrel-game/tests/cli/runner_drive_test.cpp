#include "game/cli/runner_drive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

using namespace std::chrono_literals;

// A runner stand-in whose job ends a few ticks after it is asked to stop (or never,
// when the request was refused).
struct FakeRunner {
  std::mutex lock;  // guards requests and ticks
  std::vector<std::string> requests;
  int ticks = 0;
  bool job = false;
  int stop_at_tick = -1;
  bool shut_down = false;

  RunnerHooks hooks(bool refuse = false) {
    RunnerHooks h;
    h.handle = [this, refuse](protocol::Command command) {
      std::lock_guard guard(lock);
      requests.emplace_back(protocol::command_tag(command));
      if (std::holds_alternative<protocol::command::Stop>(command)) {
        stop_at_tick = ticks + 2;
      } else if (!refuse) {
        job = true;
      }
    };
    h.tick = [this] {
      std::lock_guard guard(lock);
      ++ticks;
      if (stop_at_tick >= 0 && ticks >= stop_at_tick) job = false;
    };
    h.job_live = [this] {
      std::lock_guard guard(lock);
      return job;
    };
    h.shutdown = [this] { shut_down = true; };
    h.network_report = [] { return core::json::Value::object(); };
    return h;
  }
};

DriveSettings settings(bool observe, std::uint64_t seconds, const OwnershipRecord* ownership = nullptr) {
  return DriveSettings{"srv", observe, seconds, ownership, 5ms};
}

TEST(RunnerDrive, ARefusedRequestEndsAtOnce) {
  FakeRunner fake;
  auto hooks = fake.hooks(true);
  TerminalWatch watch;
  drive_runner(hooks, watch, protocol::command::Fetch{}, settings(false, 5));
  EXPECT_EQ(fake.requests, (std::vector<std::string>{"fetch"}));
  EXPECT_EQ(fake.ticks, 0);
  EXPECT_TRUE(fake.shut_down);
}

TEST(RunnerDrive, TheShutdownFlagSendsOneStop) {
  FakeRunner fake;
  auto hooks = fake.hooks();
  TerminalWatch watch;
  watch.shutdown = true;
  drive_runner(hooks, watch, protocol::command::Start{}, settings(false, 5));
  EXPECT_EQ(fake.requests, (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(fake.shut_down);
}

TEST(RunnerDrive, ObservationStopsRightAfterReadinessWithZeroSeconds) {
  FakeRunner fake;
  auto hooks = fake.hooks();
  TerminalWatch watch;
  std::thread ready([&] {
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard guard(fake.lock);
      return fake.ticks >= 3;
    }));
    std::lock_guard guard(watch.started_lock);
    watch.started_at = std::chrono::steady_clock::now();
  });
  drive_runner(hooks, watch, protocol::command::Start{}, settings(true, 0));
  ready.join();
  EXPECT_EQ(fake.requests, (std::vector<std::string>{"start", "stop"}));
}

TEST(RunnerDrive, WithoutObservationReadinessDoesNotStop) {
  FakeRunner fake;
  auto hooks = fake.hooks();
  TerminalWatch watch;
  watch.started_at = std::chrono::steady_clock::now() - 1h;
  std::thread interrupt([&] {
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard guard(fake.lock);
      return fake.ticks >= 20;
    }));
    watch.shutdown = true;
  });
  drive_runner(hooks, watch, protocol::command::Start{}, settings(false, 0));
  interrupt.join();
  EXPECT_EQ(fake.requests, (std::vector<std::string>{"start", "stop"}));
  EXPECT_GE(fake.ticks, 20);
}

TEST(RunnerDrive, OnlyTheOwnTokenInTheStopFileStops) {
  test::TempDir dir;
  auto record = take_runner_ownership(dir / "server");
  ASSERT_TRUE(record.has_value());
  test::write_file(dir / "server/.vantrel-stop", "1:SystemTime { tv_sec: 1, tv_nsec: 1 }");
  FakeRunner fake;
  auto hooks = fake.hooks();
  TerminalWatch watch;
  std::thread stopper([&] {
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard guard(fake.lock);
      return fake.ticks >= 10;
    }));
    {
      std::lock_guard guard(fake.lock);
      EXPECT_EQ(fake.requests.size(), 1u);  // the stale stop file stopped nothing
    }
    test::write_file(dir / "server/.vantrel-stop", record->token);
  });
  drive_runner(hooks, watch, protocol::command::Start{}, settings(false, 5, &*record));
  stopper.join();
  EXPECT_EQ(fake.requests, (std::vector<std::string>{"start", "stop"}));
  release_runner_ownership(*record);
}

// The drive says what made it stop, and how long the server had been ready by then; a
// signal or a stop request before the observation time is up cuts the observation short.
TEST(RunnerDrive, SaysWhatStoppedItAndWhenTheObservationWasCutShort) {
  {
    FakeRunner fake;
    auto hooks = fake.hooks();
    TerminalWatch watch;
    watch.started_at = std::chrono::steady_clock::now() - 2500ms;
    watch.shutdown = true;
    const DriveOutcome outcome = drive_runner(hooks, watch, protocol::command::Start{}, settings(true, 30));
    EXPECT_EQ(outcome.stop_cause, StopCause::signal);
    ASSERT_TRUE(outcome.ready_for.has_value());
    EXPECT_GE(*outcome.ready_for, 2500ms);
    EXPECT_EQ(observation_cut_short(outcome, 30), "interrupted after 2 s of the 30 s observation");
  }
  {
    FakeRunner fake;
    auto hooks = fake.hooks();
    TerminalWatch watch;
    watch.started_at = std::chrono::steady_clock::now() - 1h;
    const DriveOutcome outcome = drive_runner(hooks, watch, protocol::command::Start{}, settings(true, 30));
    EXPECT_EQ(outcome.stop_cause, StopCause::observation);
    EXPECT_EQ(observation_cut_short(outcome, 30), std::nullopt);
  }

  using std::chrono::seconds;
  struct Case {
    DriveOutcome outcome;
    std::uint64_t observe_seconds;
    std::optional<std::string> cut_short;
  };
  const std::vector<Case> cases = {
      {{StopCause::signal, seconds(29)}, 30, "interrupted after 29 s of the 30 s observation"},
      {{StopCause::signal, seconds(30)}, 30, std::nullopt},  // the time was up: the stop was due anyway
      {{StopCause::signal, std::nullopt}, 30, "interrupted before the server was ready"},
      {{StopCause::signal, std::nullopt}, 0, "interrupted before the server was ready"},
      {{StopCause::stop_file, seconds(3)}, 5, "stopped on request after 3 s of the 5 s observation"},
      {{StopCause::stop_file, std::nullopt}, 5, "stopped on request before the server was ready"},
      {{StopCause::observation, seconds(5)}, 5, std::nullopt},
      {{StopCause::none, std::nullopt}, 5, std::nullopt},  // the job ended on its own
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observation_cut_short(c.outcome, c.observe_seconds), c.cut_short) << c.cut_short.value_or("none");
  }
}

}  // namespace
}  // namespace vantrel::game::cli
