#include "supervisor/device_ws/certificates/acme/poll.hpp"

#include "supervisor/device_ws/certificates/acme/client.hpp"

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A poll on a clock that moves only when the poll sleeps; every check is
// recorded in milliseconds since the poll began and answered by `answer`.
struct ScriptedPoll {
  std::function<std::expected<AcmePollCheck, std::string>(std::size_t check, steady::time_point now)> answer;
  std::vector<long> checks_at_ms;
  std::expected<void, std::string> outcome;

  void run() {
    const steady::time_point start = steady::now();
    auto now = std::make_shared<steady::time_point>(start);
    AcmePollClock clock;
    clock.now = [now] { return *now; };
    clock.sleep = [now](steady::duration wait) -> asio::awaitable<void> {
      *now += wait;
      co_return;
    };
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          outcome =
              co_await poll_acme_resource(clock, [&]() -> asio::awaitable<std::expected<AcmePollCheck, std::string>> {
                checks_at_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*now - start).count());
                co_return answer(checks_at_ms.size(), *now);
              });
        },
        asio::detached);
    io.run();
  }
};

TEST(AcmePoll, APendingResourceIsCheckedUntilTheBudgetIsSpentThenGivenUp) {
  ScriptedPoll poll;
  poll.answer = [](std::size_t, steady::time_point) { return AcmePollCheck{}; };
  poll.run();
  EXPECT_EQ(poll.checks_at_ms, (std::vector<long>{250, 750, 1'750, 3'750, 7'750, 15'750, 30'000}));
  ASSERT_FALSE(poll.outcome.has_value());
  EXPECT_EQ(poll.outcome.error(), acme_poll_timeout);
}

TEST(AcmePoll, EndsAtTheFirstDoneOrFailedCheck) {
  ScriptedPoll done;
  done.answer = [](std::size_t check, steady::time_point) { return AcmePollCheck{check == 3, std::nullopt}; };
  done.run();
  EXPECT_TRUE(done.outcome.has_value());
  EXPECT_EQ(done.checks_at_ms, (std::vector<long>{250, 750, 1'750}));

  ScriptedPoll failed;
  failed.answer = [](std::size_t check, steady::time_point) -> std::expected<AcmePollCheck, std::string> {
    if (check == 2) return std::unexpected(std::string("the request failed"));
    return AcmePollCheck{};
  };
  failed.run();
  EXPECT_EQ(failed.outcome, std::unexpected(std::string("the request failed")));
  EXPECT_EQ(failed.checks_at_ms.size(), 2u);
}

TEST(AcmePoll, AnnouncedRetryTimesReplaceTheWaitWithinTheBudgetOnly) {
  // A retry 2 s after the first check; the doubling then goes on where it
  // stood.
  ScriptedPoll honoured;
  honoured.answer = [](std::size_t check, steady::time_point now) {
    AcmePollCheck result;
    result.done = check == 3;
    if (check == 1) result.retry_at = now + 2s;
    return result;
  };
  honoured.run();
  EXPECT_TRUE(honoured.outcome.has_value());
  EXPECT_EQ(honoured.checks_at_ms, (std::vector<long>{250, 2'250, 2'750}));

  // A retry beyond the budget gives up at once.
  ScriptedPoll beyond;
  beyond.answer = [](std::size_t, steady::time_point now) { return AcmePollCheck{false, now + 40s}; };
  beyond.run();
  EXPECT_EQ(beyond.checks_at_ms, (std::vector<long>{250}));
  EXPECT_EQ(beyond.outcome, std::unexpected(std::string(acme_poll_timeout)));

  // A retry at the very end of the budget is the last check.
  ScriptedPoll at_end;
  at_end.answer = [](std::size_t check, steady::time_point now) {
    AcmePollCheck result;
    if (check == 1) result.retry_at = now + 29'750ms;
    return result;
  };
  at_end.run();
  EXPECT_EQ(at_end.checks_at_ms, (std::vector<long>{250, 30'000}));
  EXPECT_FALSE(at_end.outcome.has_value());
}

TEST(AcmeRetryAfter, SecondsAndHttpDatesAreRead) {
  const auto now = steady::now();
  const auto in_five = acme_retry_at("5", now);
  ASSERT_TRUE(in_five.has_value());
  EXPECT_EQ(*in_five - now, 5s);
  const auto past = acme_retry_at("Thu, 01 Jan 1970 00:00:00 GMT", now);
  ASSERT_TRUE(past.has_value());
  EXPECT_LE(*past - now, 1s);
  for (const std::string bad : {"", "-1", "soon", "5s"}) EXPECT_FALSE(acme_retry_at(bad, now).has_value()) << bad;
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
