#include "core/reporting/app_error/throttle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::reporting {
namespace {

Occurrence occurrence_at(std::int64_t at_ms, std::string message = "boom", Severity severity = Severity::error) {
  Occurrence o;
  o.message = std::move(message);
  o.severity = severity;
  o.at_ms = at_ms;
  return o;
}

// Reports through one throttle, remembering each report's counts.
struct ThrottleRun {
  ThrottleState state;
  Context context;

  std::optional<json::Value> send(const Occurrence& o) {
    auto request = throttle_app_error(state, context, o);
    if (!request) return std::nullopt;
    return request->body.get();
  }
};

TEST(AppErrorThrottle, RepeatsWaitForAGrowingInterval) {
  ThrottleRun run;
  const std::int64_t t0 = 1'700'000'000'000;
  auto first = run.send(occurrence_at(t0));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["occurrences"], 1);
  EXPECT_EQ((*first)["suppressed"], 0);
  EXPECT_EQ((*first)["firstSeenMs"], t0);
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(run.send(occurrence_at(t0 + i * 100)));
  EXPECT_EQ(run.state.suppressed, 9u);

  // The eleventh, 300000 ms after the report, stands for the ten since then.
  auto eleventh = run.send(occurrence_at(t0 + 300000));
  ASSERT_TRUE(eleventh);
  EXPECT_EQ((*eleventh)["occurrences"], 10);
  EXPECT_EQ((*eleventh)["suppressed"], 9);
  EXPECT_EQ((*eleventh)["firstSeenMs"], t0);
  EXPECT_EQ((*eleventh)["lastSeenMs"], t0 + 300000);

  // Now 600000 ms: one ms short is held, the exact gap passes.
  EXPECT_FALSE(run.send(occurrence_at(t0 + 300000 + 599999)));
  EXPECT_TRUE(run.send(occurrence_at(t0 + 300000 + 600000)));
  // An occurrence earlier than the last report is not held by the interval.
  auto earlier = run.send(occurrence_at(t0 - 5));
  ASSERT_TRUE(earlier);
  EXPECT_EQ((*earlier)["occurrences"], 1);
  EXPECT_EQ(run.state.recent.front().resend_interval_ms, 2400000);
}

TEST(AppErrorThrottle, IntervalDoublesUpToAnHour) {
  ThrottleRun run;
  std::int64_t t = 0;
  ASSERT_TRUE(run.send(occurrence_at(t)));
  for (std::int64_t wait : {300000, 600000, 1200000, 2400000, 3600000, 3600000}) {
    t += wait;
    EXPECT_FALSE(run.send(occurrence_at(t - 1))) << wait;
    EXPECT_TRUE(run.send(occurrence_at(t))) << wait;
  }
}

TEST(AppErrorThrottle, WindowAndProcessCaps) {
  ThrottleRun run;
  const std::int64_t t0 = 10'000'000;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(run.send(occurrence_at(t0 + i, fmt::format("fault {}", char('a' + i)))));
  EXPECT_FALSE(run.send(occurrence_at(t0 + 59999, "fault f")));
  // 60000 ms after the window's start, or earlier than it, opens a new window.
  EXPECT_TRUE(run.send(occurrence_at(t0 + 60000, "fault g")));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(run.send(occurrence_at(t0 + 60000, fmt::format("fault h{}", char('a' + i)))));
  EXPECT_FALSE(run.send(occurrence_at(t0 + 60001, "fault i")));
  EXPECT_TRUE(run.send(occurrence_at(t0 - 1, "fault j")));
  EXPECT_EQ(run.state.suppressed, 2u);
}

TEST(AppErrorThrottle, FirstSeenFatalsMayGoBeyondTwentyUntilThirty) {
  ThrottleRun run;
  std::int64_t t = 0;
  auto next_window = [&] { t += 60000; };
  int sent = 0;
  for (int i = 0; sent < 20; ++i) {
    if (i % 5 == 0) next_window();
    ASSERT_TRUE(run.send(occurrence_at(t, fmt::format("error {}", char('a' + i)))));
    ++sent;
  }
  next_window();
  EXPECT_FALSE(run.send(occurrence_at(t, "another error")));
  // A fatal whose fingerprint is known (just seen as held) counts against 20.
  EXPECT_FALSE(run.send(occurrence_at(t, "another error", Severity::fatal)));
  for (int i = 0; sent < 30; ++i) {
    if (i % 5 == 0) next_window();
    ASSERT_TRUE(run.send(occurrence_at(t, fmt::format("fatal {}", char('a' + i)), Severity::fatal))) << sent;
    ++sent;
  }
  next_window();
  EXPECT_FALSE(run.send(occurrence_at(t, "last fatal", Severity::fatal)));
  EXPECT_EQ(run.state.total_sent, 30u);
}

TEST(AppErrorThrottle, RemembersThirtyTwoFingerprints) {
  ThrottleRun run;
  std::int64_t t = 0;
  const auto name = [](int i) { return fmt::format("fault {}", char('A' + i)); };
  for (int i = 0; i < 33; ++i) {
    // Windows and the process cap do not matter for remembering.
    (void)run.send(occurrence_at(t, name(i)));
  }
  ASSERT_EQ(run.state.recent.size(), 32u);
  // The first one was pushed out: it comes back with a fresh entry.
  (void)run.send(occurrence_at(t + 1, name(0)));
  EXPECT_EQ(run.state.recent.front().first_seen_ms, t + 1);
  EXPECT_EQ(run.state.recent.front().count, 1u);
  EXPECT_FALSE(run.state.recent.front().last_sent_ms);
  // One still remembered moves to the front and keeps counting.
  (void)run.send(occurrence_at(t + 2, name(20)));
  EXPECT_EQ(run.state.recent.front().count, 2u);
  EXPECT_EQ(run.state.recent.size(), 32u);
}

TEST(AppErrorThrottle, BlankOccurrencesAreNotCounted) {
  ThrottleRun run;
  Occurrence blank = occurrence_at(5, " \t\xE3\x80\x80 ");
  EXPECT_FALSE(run.send(blank));
  EXPECT_EQ(run.state.suppressed, 0u);
  EXPECT_TRUE(run.state.recent.empty());
  blank.stack = "";
  EXPECT_TRUE(run.send(blank));
}

}  // namespace
}  // namespace vantrel::core::reporting
