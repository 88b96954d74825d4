#include "supervisor/device_ws/certificates/acme/poll.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::supervisor::device_ws {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

AcmePollClock steady_poll_clock() {
  AcmePollClock clock;
  clock.now = [] { return steady::now(); };
  clock.sleep = [](steady::duration wait) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  };
  return clock;
}

asio::awaitable<std::expected<void, std::string>> poll_acme_resource(
    const AcmePollClock &clock, std::function<asio::awaitable<std::expected<AcmePollCheck, std::string>>()> check) {
  const steady::time_point end = clock.now() + acme_poll_budget;
  steady::duration delay = acme_poll_first_wait;
  std::optional<steady::time_point> announced;
  for (;;) {
    steady::time_point next;
    if (announced) {
      if (*announced > end) co_return std::unexpected(std::string(acme_poll_timeout));
      next = *announced;
    } else {
      next = clock.now() + delay;
      delay *= 2;
      if (next > end) next = end;
    }
    const steady::duration wait = next - clock.now();
    if (wait > steady::duration::zero()) co_await clock.sleep(wait);
    auto outcome = co_await check();
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (outcome->done) co_return std::expected<void, std::string>{};
    if (next >= end || clock.now() >= end) co_return std::unexpected(std::string(acme_poll_timeout));
    announced = outcome->retry_at;
  }
}

}  // namespace vantrel::supervisor::device_ws
