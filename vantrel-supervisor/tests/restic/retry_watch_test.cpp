#include "supervisor/restic/retry_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vantrel::supervisor::restic {
namespace {

using Clock = ResticRetryWatch::Clock;
using std::chrono::milliseconds;

constexpr auto kWatchLimit = milliseconds(1000);

// What happens at one moment of a run, as the watch hears of it.
struct WatchStep {
  enum Kind {
    cut,         // restic: the request's connection was reset
    refused,     // restic: no connection could be made
    answered,    // restic: the repository answered the request with 503
    unanswered,  // restic: the request went out and the connection ended without an answer
    through,     // restic: the request went through after its retries
    traffic,     // the repository was reached at a useful rate
    slow,        // restic waited on the repository, which took a byte and no more
    worked,      // restic's own work moved on
    idle,        // restic held no connection to the repository
    probe,       // the repository's server answered a probe
    holds,       // the run does not give up now
    gives_up,    // the run gives up now
  };
  int at_ms;
  Kind kind;
  std::string request = "Save(<data/0a1b2c3d4e>)";
};

std::string watch_line(const WatchStep& step) {
  switch (step.kind) {
    case WatchStep::cut:
      return step.request +
             R"( returned error, retrying after 1s: Post "https://:***@h/r/data/0a": write tcp 127.0.0.1:5->127.0.0.1:6: write: connection reset by peer)";
    case WatchStep::refused:
      return step.request +
             R"( returned error, retrying after 1s: Post "https://:***@h/r/data/0a": dial tcp 127.0.0.1:6: connect: connection refused)";
    case WatchStep::answered:
      return step.request +
             " returned error, retrying after 1s: unexpected HTTP response (503): 503 Service Unavailable";
    case WatchStep::unanswered:
      return step.request + R"( returned error, retrying after 1s: Post "https://:***@h/r/data/0a": EOF)";
    case WatchStep::through: return step.request + " operation successful after 1 retries";
    default: return {};
  }
}

// Plays the steps to a watch with a limit of one second (and so a window of two, and four
// seconds of slow traffic); the run must give up exactly where a step says so, and nowhere
// before.
void play(const std::vector<WatchStep>& steps) {
  ResticRetryWatch watch("rest:https://backups.example/r/", kWatchLimit);
  const Clock::time_point start{};
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("at {} ms", step.at_ms));
    const auto now = start + milliseconds(step.at_ms);
    switch (step.kind) {
      case WatchStep::traffic: (void)watch.reached_by_traffic(now); break;
      case WatchStep::slow: (void)watch.slow_traffic(now, 1); break;
      case WatchStep::worked: (void)watch.restic_worked(); break;
      case WatchStep::idle: (void)watch.not_waiting(); break;
      case WatchStep::probe: (void)watch.reached_by_probe(now); break;
      case WatchStep::holds: EXPECT_FALSE(watch.give_up_now(now)); break;
      case WatchStep::gives_up: EXPECT_TRUE(watch.give_up_now(now)); break;
      default: ASSERT_TRUE(watch.see(watch_line(step), now)); break;
    }
  }
}

TEST(ResticRetryWatch, GivesUpOnlyWhenTheRepositoryHasNotBeenReachedForTheLimit) {
  using S = WatchStep;
  const std::string other = "Save(<data/ffeeddccbb>)";
  struct Case {
    std::string name;
    std::vector<WatchStep> steps;
  };
  const std::vector<Case> cases = {
      {"nothing ever gets through", {{0, S::refused}, {500, S::refused}, {999, S::holds}, {1000, S::gives_up}}},
      {"a reset in a slow upload while the retried upload moves",
       {{0, S::cut}, {600, S::traffic}, {1500, S::traffic}, {2400, S::holds}, {2500, S::through}, {9000, S::holds}}},
      {"the retried upload stops moving", {{0, S::cut}, {600, S::traffic}, {1599, S::holds}, {1600, S::gives_up}}},
      // A link that drops now and then: what moved before the second drop was the repository
      // being reached.
      {"a second reset of the same request after a long upload",
       {{0, S::cut}, {900, S::traffic}, {1800, S::traffic}, {1850, S::cut}, {2700, S::holds}, {2800, S::gives_up}}},
      {"a storage that answers every try with 503",
       {{0, S::answered}, {400, S::traffic}, {900, S::holds}, {1300, S::answered}, {1300, S::gives_up}}},
      {"a storage that answers with 503 during a back-off longer than the limit",
       {{0, S::answered}, {999, S::holds}, {1000, S::gives_up}}},
      {"a slow upload again after a 503",
       {{0, S::answered},
        {400, S::traffic},
        {1300, S::traffic},
        {2200, S::holds},
        {2300, S::through},
        {9000, S::holds}}},
      {"a server that reads each upload and closes without an answer",
       {{0, S::unanswered}, {400, S::traffic}, {900, S::holds}, {1300, S::unanswered}, {1300, S::gives_up}}},
      // restic waits out a pause longer than the limit; the server is back meanwhile.
      {"a probe answered while restic waits to try again",
       {{0, S::refused}, {800, S::probe}, {1700, S::holds}, {1799, S::holds}, {1800, S::gives_up}}},
      {"restic still cannot connect after the probe was answered",
       {{0, S::refused}, {800, S::probe}, {1200, S::refused}, {1200, S::gives_up}}},
      {"a probe says nothing of a request the repository turns down",
       {{0, S::answered}, {800, S::probe}, {1000, S::gives_up}}},
      {"each request has its own time",
       {{0, S::cut}, {900, S::cut, other}, {950, S::through}, {1800, S::holds}, {1900, S::gives_up}}},
      {"a request through again does not clear another",
       {{0, S::refused, other}, {500, S::cut}, {600, S::through}, {999, S::holds}, {1000, S::gives_up}}},
      {"traffic before the first retry is no reach", {{0, S::traffic}, {10, S::cut}, {1010, S::gives_up}}},
      // A repository that answers each new try a byte at a time: what its tries move is no
      // reach.
      {"each try trickles", {{0, S::cut}, {100, S::slow}, {600, S::cut}, {700, S::slow}, {1000, S::gives_up}}},
      // restic waits on a repository that moves next to nothing, and tries nothing again: the
      // limit and the window.
      {"a reply that comes a byte at a time", {{0, S::slow}, {1000, S::slow}, {3999, S::holds}, {4000, S::gives_up}}},
      {"a small reply that ends and restic goes on",
       {{0, S::slow}, {1500, S::slow}, {2000, S::worked}, {9000, S::holds}}},
      {"a slow reply that turns useful, then slow again",
       {{0, S::slow}, {2500, S::traffic}, {5000, S::holds}, {5500, S::slow}, {9499, S::holds}, {9500, S::gives_up}}},
      // An upload a proxy has taken whole: restic holds its connection and waits, with
      // nothing of its own to do.
      {"restic waits with nothing moving", {{0, S::worked}, {100, S::slow}, {4099, S::holds}, {4100, S::gives_up}}},
      // A pause before a retry, with no connection held, is no wait on the repository, and
      // does not undo the wait before it.
      {"a wait with a pause in it",
       {{0, S::slow}, {1000, S::slow}, {1000, S::idle}, {7000, S::slow}, {9999, S::holds}, {10000, S::gives_up}}},
      {"a pause and no wait after it", {{0, S::slow}, {3000, S::idle}, {9000, S::holds}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.steps);
  }
}

TEST(ResticRetryWatch, TellsWhenItWouldGiveUpAsTheRepositoryIsReached) {
  ResticRetryWatch watch("rest:https://backups.example/r/", std::chrono::seconds(10));
  const Clock::time_point start{};
  const auto at = [&](int ms) { return start + milliseconds(ms); };
  const auto retry = watch.see(
      "Save(<data/0a>) returned error, retrying after 1s: write tcp 1.2.3.4:5->6.7.8.9:443: write: connection reset "
      "by peer",
      at(0));
  ASSERT_TRUE(retry);
  EXPECT_EQ(
      retry->sentence,
      "The backup storage at backups.example cannot be reached yet: connection reset by peer; trying again in 1 s.");
  EXPECT_EQ(retry->gives_up_at, at(10'000));
  EXPECT_TRUE(watch.failing());
  EXPECT_TRUE(watch.connection_failing());

  // Moves of less than a second are not worth a notice; a larger one is told, quietly.
  EXPECT_FALSE(watch.reached_by_traffic(at(900)));
  const auto moved = watch.reached_by_traffic(at(1200));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->sentence, "");
  EXPECT_EQ(moved->gives_up_at, at(11'200));

  const auto through = watch.see("Save(<data/0a>) operation successful after 1 retries", at(1500));
  ASSERT_TRUE(through);
  EXPECT_EQ(through->sentence, "");
  EXPECT_FALSE(through->gives_up_at);
  EXPECT_FALSE(watch.failing());
  EXPECT_FALSE(watch.reached_by_traffic(at(1600)));

  // Given up: nothing more is told, and no probe is wanted.
  (void)watch.see(
      "Stat(<config/>) returned error, retrying after 1s: dial tcp 6.7.8.9:443: connect: connection refused", at(2000));
  ASSERT_TRUE(watch.give_up_now(at(12'000)));
  EXPECT_FALSE(watch.give_up_now(at(13'000)));
  EXPECT_EQ(watch.gave_up(),
            "The backup storage at backups.example could not be reached for 10 seconds: connection refused. Check this "
            "computer's internet connection and try again.");
  EXPECT_FALSE(watch.connection_failing());
  EXPECT_FALSE(watch.see("Stat(<config/>) operation successful after 1 retries", at(12'500)));
}

// A repository that moves next to nothing while restic waits on it is given up on with
// what it moved in that time; the time told moves with it.
TEST(ResticRetryWatch, ARepositoryThatDeliversLessThanAUsefulRateIsGivenUpOnWithWhatItMoved) {
  EXPECT_EQ(traffic_window(std::chrono::minutes(2)), std::chrono::seconds(30));
  EXPECT_EQ(traffic_window(std::chrono::minutes(10)), std::chrono::seconds(30));
  EXPECT_EQ(traffic_window(std::chrono::seconds(10)), milliseconds(2500));
  EXPECT_EQ(traffic_window(milliseconds(0)), std::chrono::seconds(2));

  ResticRetryWatch watch("rest:https://backups.example/r/", std::chrono::seconds(10));
  watch.repository_answered();
  const Clock::time_point start{};
  const auto at = [&](int ms) { return start + milliseconds(ms); };
  // Slow for less than the window: no more than one small exchange, and not told.
  EXPECT_FALSE(watch.slow_traffic(at(0), 5));
  const auto slow = watch.slow_traffic(at(2500), 7);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->sentence, "");
  EXPECT_EQ(slow->gives_up_at, at(10'000));
  EXPECT_FALSE(watch.failing());
  // restic's own work moves on: the time goes, and is told gone.
  const auto worked = watch.restic_worked();
  ASSERT_TRUE(worked);
  EXPECT_FALSE(worked->gives_up_at);

  EXPECT_FALSE(watch.slow_traffic(at(30'000), 3));
  EXPECT_FALSE(watch.slow_traffic(at(31'000), 4));
  EXPECT_FALSE(watch.give_up_now(at(39'999)));
  ASSERT_TRUE(watch.give_up_now(at(40'000)));
  EXPECT_EQ(watch.gave_up(),
            "The backup storage at backups.example is too slow: restic waited on it for 10 seconds, long enough for "
            "the 7 bytes sent to it to have reached it at 10 kB a second. Check this computer's internet connection "
            "and try again.");
}

// Bytes a nearer end took at once (a proxy, a tunnel) may still be on their way: the wait
// counts only once everything taken and not confirmed could have passed at the rate,
// whatever came back meanwhile (a storage's few flow-control frames are no measure of what it
// took). A link that goes on taking at the rate or more is never given up on, and nothing is
// told of it; one that takes less is, in the time told, with a sentence of what is known, and
// the wait for what may still be on its way is told once it holds the run. What the storage
// confirmed is not waited for: a link that falls after a fast phase behind such a proxy is
// given up on as soon as a direct one, not once everything that already arrived could have
// passed again at the rate. Before, that wait grew with what had arrived (here 12 MB: 20
// minutes), its sentence counted bytes the wait never waited for, and the wait was told 33 s
// into healthy backups.
TEST(ResticRetryWatch, BytesTakenAtOnceAreWaitedForWhileTheyCouldStillBePassingAtTheRate) {
  const struct {
    std::string name;
    std::uint64_t burst;            // taken at the first look
    std::uint64_t per_second;       // taken at each look after it, a second apart
    std::optional<int> falls_at_s;  // from then on, a kilobyte a second
    bool confirmed;                 // the storage answers at each look for what was taken before it
    std::optional<int> gives_up_at_ms;
    std::string told;
    bool waits_told;
  } cases[] = {
      {"a proxy that passes on 200 kB a second", 1'000'000, 200'000, std::nullopt, false, std::nullopt, "", false},
      {"one that passes on exactly the rate", 1'000'000, 10'000, std::nullopt, false, std::nullopt, "", false},
      {"one that has stopped", 1'000'000, 0, std::nullopt, false, 110'000,
       "The backup storage at backups.example is too slow: restic waited on it for 110 seconds, long enough for the "
       "1,000,000 bytes sent to it to have reached it at 10 kB a second. Check this computer's internet connection "
       "and try again.",
       true},
      {"one that passes on 1 kB a second", 1'000'000, 1'000, std::nullopt, false, 123'000,
       "The backup storage at backups.example is too slow: restic waited on it for 123 seconds, long enough for the "
       "1,123,000 bytes sent to it to have reached it at 10 kB a second. Check this computer's internet connection "
       "and try again.",
       true},
      {"one whose storage answers for what it took, falling to 1 kB a second after a minute", 0, 200'000, 60, true,
       74'000,
       "The backup storage at backups.example is too slow: restic waited on it for 74 seconds, long enough for the "
       "614,000 bytes sent to it to have reached it at 10 kB a second. Check this computer's internet connection "
       "and try again.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResticRetryWatch watch("rest:https://backups.example/r/", std::chrono::seconds(10));
    watch.repository_answered();
    const Clock::time_point start{};
    const auto at = [&](int ms) { return start + milliseconds(ms); };
    std::optional<Clock::time_point> told_at;
    std::vector<std::string> sentences;
    const auto heard = [&](const std::optional<ResticRetryNotice>& notice) {
      if (!notice) return;
      told_at = notice->gives_up_at;
      if (!notice->sentence.empty()) sentences.push_back(notice->sentence);
    };
    const auto take = [&](int ms, std::uint64_t taken) {
      watch.took(at(ms), taken, c.confirmed ? std::optional<std::uint64_t>(taken) : std::nullopt);
    };
    take(0, c.burst);
    heard(watch.slow_traffic(at(0), 0, 40));
    int given_up_at = -1;
    for (int ms = 1000; ms <= 3'000'000 && given_up_at < 0; ms += 1000) {
      take(ms, c.falls_at_s && ms > *c.falls_at_s * 1000 ? 1'000 : c.per_second);
      heard(watch.slow_traffic(at(ms), 0, 40));
      if (watch.give_up_now(at(ms))) given_up_at = ms;
    }
    // The wait is told once, with what may still be on its way, where it holds the run.
    EXPECT_EQ(sentences.size(), c.waits_told ? 1u : 0u) << ::testing::PrintToString(sentences);
    if (c.waits_told && !sentences.empty()) {
      EXPECT_TRUE(sentences[0].starts_with("The backup storage at backups.example has not confirmed yet the "))
          << sentences[0];
    }
    if (!c.gives_up_at_ms) {
      EXPECT_EQ(given_up_at, -1);
      continue;
    }
    EXPECT_EQ(given_up_at, *c.gives_up_at_ms);
    // Within the time it last told, to the second: that time moves on as more bytes are
    // taken, and is told again once it has moved a second.
    ASSERT_TRUE(told_at);
    EXPECT_LE(at(given_up_at), *told_at + std::chrono::seconds(2));
    EXPECT_EQ(watch.gave_up(), c.told);
  }
}

// The wait on the repository ends the run while a request fails. restic's own check found
// its connection stalled behind what a proxy holds ("client connection lost") after its
// server did answer: the run says that it is too slow; with no answer ever, restic's reason
// says more. A repository that answers each try of the request with an error (a 503) is no
// slow one, whatever restic waited on between the tries: its answer says why.
TEST(ResticRetryWatch, BytesThroughTooSlowlyAreToldAsThatWhileARequestFailsToo) {
  const std::string lost = R"(Post "https://:***@h/r/data/0a": http2: client connection lost)";
  const std::string unavailable = "unexpected HTTP response (503): 503 Service Unavailable";
  const struct {
    std::string error;  // of the request restic tries again
    std::uint64_t bytes;
    bool answered;  // the server answered restic earlier in the run
    std::string told;
  } cases[] = {
      {lost, 900, true,
       "The backup storage at backups.example is too slow: restic waited on it for 10 seconds, long enough for the "
       "900 bytes sent to it to have reached it at 10 kB a second. Check this computer's internet connection and try "
       "again."},
      {lost, 0, true,
       "The backup storage at backups.example is too slow: restic waited on it for 10 seconds, and it answered "
       "nothing. Check this computer's internet connection and try again."},
      // Bytes before the storage's first answer are not the storage.
      {lost, 900, false,
       "The backup storage at backups.example could not be reached for 10 seconds: client connection lost. Check "
       "this computer's internet connection and try again."},
      {lost, 0, false,
       "The backup storage at backups.example could not be reached for 10 seconds: client connection lost. Check "
       "this computer's internet connection and try again."},
      {unavailable, 900, true,
       "The backup storage at backups.example kept failing for 10 seconds: 503 Service Unavailable. Try again "
       "later."},
      {unavailable, 0, false,
       "The backup storage at backups.example kept failing for 10 seconds: 503 Service Unavailable. Try again "
       "later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    ResticRetryWatch watch("rest:https://backups.example/r/", std::chrono::seconds(10));
    if (c.answered) watch.repository_answered();
    const Clock::time_point start{};
    const auto at = [&](int ms) { return start + milliseconds(ms); };
    (void)watch.slow_traffic(at(0), 0);
    ASSERT_TRUE(watch.see("Save(<data/0a>) returned error, retrying after 1s: " + c.error, at(5000)));
    (void)watch.slow_traffic(at(6000), c.bytes);
    EXPECT_FALSE(watch.give_up_now(at(9999)));
    ASSERT_TRUE(watch.give_up_now(at(10'000)));
    EXPECT_EQ(watch.gave_up(), c.told);
    EXPECT_FALSE(watch.gave_up_unconnected());
  }
}

// The look for a newer world before a backup waits on a repository that holds restic's
// request as long as restic does (a cancel ends it), but not on one it cannot connect to.
TEST(ResticRetryWatch, AWatchThatWaitsOnItsRepositoryStillGivesUpOnRetries) {
  ResticRetryWatch watch("rest:https://backups.example/r/", milliseconds(0), false);
  const Clock::time_point start{};
  const auto at = [&](int ms) { return start + milliseconds(ms); };
  (void)watch.slow_traffic(at(0), 0);
  const auto waiting = watch.slow_traffic(at(60'000), 0);
  EXPECT_FALSE(waiting && waiting->gives_up_at);
  EXPECT_FALSE(watch.give_up_now(at(60'000)));
  ASSERT_TRUE(watch.see(R"(List(lock) returned error, retrying after 1s: dial tcp 1.2.3.4:443: connect: )"
                        "connection refused",
                        at(61'000)));
  EXPECT_TRUE(watch.give_up_now(at(61'000)));
}

}  // namespace
}  // namespace vantrel::supervisor::restic
