#include "supervisor/log/limited.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/stderr_capture.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = LineLimiter::Clock;

TEST(LimitedLog, EachKindHasItsShareOfAWindowAndTheRestIsCounted) {
  static_assert(kLimitedLinesPerWindow == 5 && kLimitWindow == 1s, "the steps below count on these");
  struct Step {
    std::chrono::milliseconds at;
    std::string kind;  // empty: ask for the lines left out instead
    std::string line;
    std::vector<std::string> written;
    LeftOutLines which = LeftOutLines::closed_windows;
  };
  const std::vector<Step> steps = {
      {0ms, "a", "a1", {"a1"}},
      {0ms, "a", "a2", {"a2"}},
      {100ms, "a", "a3", {"a3"}},
      {200ms, "a", "a4", {"a4"}},
      {300ms, "a", "a5", {"a5"}},
      {400ms, "a", "a6", {}},
      {500ms, "a", "a7", {}},
      {600ms, "a", "a8", {}},
      // Another kind has a share of its own; a window still open keeps its count.
      {700ms, "b", "b1", {"b1"}},
      {900ms, "", "", {}},
      // The next window's first line carries the count.
      {1000ms, "a", "a9", {"a9 … and 3 more like it"}},
      {1100ms, "a", "a10", {"a10"}},
      {1100ms, "a", "a11", {"a11"}},
      {1100ms, "a", "a12", {"a12"}},
      {1100ms, "a", "a13", {"a13"}},
      {1500ms, "a", "a14", {}},
      // Once the window has closed without a later line, the last one left out goes
      // out by itself (the others it stands for: none).
      {2000ms, "", "", {"a14"}},
      // ... and opened the kind's next window, which has four places left.
      {2100ms, "a", "a15", {"a15"}},
      {2100ms, "a", "a16", {"a16"}},
      {2100ms, "a", "a17", {"a17"}},
      {2100ms, "a", "a18", {"a18"}},
      {2100ms, "a", "a19", {}},
      {2200ms, "a", "a20", {}},
      {2300ms, "", "", {}},
      {2300ms, "", "", {"a20 … and 1 more like it"}, LeftOutLines::all},
      {2400ms, "", "", {}, LeftOutLines::all},
  };
  LineLimiter limiter;
  const Clock::time_point start = Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    SCOPED_TRACE(step.line);
    std::vector<std::string> written;
    if (step.kind.empty()) {
      written = limiter.left_out(start + step.at, step.which);
    } else if (auto text = limiter.offer(step.kind, step.line, start + step.at)) {
      written.push_back(*text);
    }
    EXPECT_EQ(written, step.written);
  }
}

// The count of lines left out is due when their window closes, the earliest window of all
// kinds first; with none left out, nothing is due.
TEST(LimitedLog, TheCountOfLinesLeftOutIsDueWhenTheirWindowCloses) {
  LineLimiter limiter;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(limiter.left_out_due(), std::nullopt);
  for (std::size_t i = 0; i < kLimitedLinesPerWindow; ++i) (void)limiter.offer("a", "a", start);
  EXPECT_EQ(limiter.left_out_due(), std::nullopt) << "every line was written";
  (void)limiter.offer("a", "a", start + 100ms);
  for (std::size_t i = 0; i <= kLimitedLinesPerWindow; ++i) (void)limiter.offer("b", "b", start + 300ms);
  EXPECT_EQ(limiter.left_out_due(), start + kLimitWindow);
  EXPECT_EQ(limiter.left_out(start + kLimitWindow, LeftOutLines::closed_windows).size(), 1u);
  EXPECT_EQ(limiter.left_out_due(), start + 300ms + kLimitWindow);
  EXPECT_EQ(limiter.left_out(start + 300ms + kLimitWindow, LeftOutLines::closed_windows).size(), 1u);
  EXPECT_EQ(limiter.left_out_due(), std::nullopt);
}

TEST(LimitedLog, AFloodOfOneLineWritesAFewWithTheCountOfTheRest) {
  constexpr std::uint64_t kOffered = 100'000;
  const auto began = Clock::now();
  const std::string text = test::capture_stderr([] {
    for (std::uint64_t i = 0; i < kOffered; ++i) log_limited("Ignoring request {} of a flood.", i);
    log_left_out_lines(LeftOutLines::all);
  });
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();

  const std::regex line(R"(\[[^\]]+\] Ignoring request (\d+) of a flood\.(?: … and (\d+) more like it)?)");
  std::uint64_t lines = 0;
  std::uint64_t counted = 0;
  std::string last_request;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string one = text.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    ++lines;
    counted += 1 + (m[2].matched ? std::stoull(m[2].str()) : 0);
    last_request = m[1].str();
    start = end + 1;
  }
  EXPECT_EQ(counted, kOffered);
  // The last line left out is the one written at the end.
  EXPECT_EQ(last_request, std::to_string(kOffered - 1));
  // A few for each second the flood lasted (one more window for its start and its end).
  EXPECT_LE(lines, kLimitedLinesPerWindow * static_cast<std::uint64_t>(seconds + 2) + 1) << text.substr(0, 2000);
}

}  // namespace
}  // namespace vantrel::supervisor
