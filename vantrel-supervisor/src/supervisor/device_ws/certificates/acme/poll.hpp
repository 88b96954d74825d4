// How the ACME client waits for an order to move on: checks after 250 ms, then
// after waits that double, all within 30 s of the first wait. The last wait is
// cut to what is left of the budget so that the budget is spent checking; a
// retry time the authority announces replaces the next wait when it lies within
// the budget.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vantrel::supervisor::device_ws {

struct AcmePollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

// Real time on the calling task's executor.
[[nodiscard]] AcmePollClock steady_poll_clock();

// One look at the resource: done, or not yet (with the authority's retry time,
// if any).
struct AcmePollCheck {
  bool done = false;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
};

inline constexpr std::chrono::milliseconds acme_poll_first_wait{250};
inline constexpr std::chrono::seconds acme_poll_budget{30};
inline constexpr std::string_view acme_poll_timeout = "no final answer came within 30s";

// Checks until a check says done (success) or fails (its error). Out of time,
// the error is `acme_poll_timeout`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> poll_acme_resource(
    const AcmePollClock &clock,
    std::function<boost::asio::awaitable<std::expected<AcmePollCheck, std::string>>()> check);

}  // namespace vantrel::supervisor::device_ws
