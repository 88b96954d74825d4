#include "core/reporting/app_error/throttle.hpp"

#include <algorithm>
#include <limits>

#include "core/reporting/app_error/app_error_request.hpp"
#include "core/reporting/app_error/fingerprint.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::reporting {
namespace {

constexpr std::int64_t kWindowMs = 60000;
constexpr std::size_t kRecentEntries = 32;
constexpr std::int64_t kFirstResendIntervalMs = 300000;
constexpr std::int64_t kLongestResendIntervalMs = 3600000;
constexpr std::uint32_t kReportsPerWindow = 5;
constexpr std::uint32_t kReportsPerProcess = 20;
constexpr std::uint32_t kReportsPerProcessFirstFatal = 30;

void throttle_count_up(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// a - b, or the largest value when that does not fit.
std::int64_t throttle_saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

bool throttle_is_blank(const Occurrence& occurrence) {
  return !occurrence.stack && !occurrence.http && unicode::trim_white_space(occurrence.message).empty();
}

}  // namespace

std::optional<Request> throttle_app_error(ThrottleState& state, const Context& context, const Occurrence& occurrence) {
  if (throttle_is_blank(occurrence)) return std::nullopt;
  const ErrorFingerprint print = error_fingerprint(occurrence);
  const std::int64_t now = occurrence.at_ms;

  if (now < state.window_start_ms || throttle_saturating_difference(now, state.window_start_ms) >= kWindowMs) {
    state.window_start_ms = now;
    state.window_sent = 0;
  }

  auto found = std::find_if(state.recent.begin(), state.recent.end(),
                            [&](const RecentFingerprint& entry) { return entry.fingerprint == print.fingerprint; });
  if (found != state.recent.end()) {
    std::rotate(state.recent.begin(), found, found + 1);
  } else {
    state.recent.insert(state.recent.begin(),
                        RecentFingerprint{print.fingerprint, std::nullopt, now, kFirstResendIntervalMs, 0, 0});
    if (state.recent.size() > kRecentEntries) state.recent.resize(kRecentEntries);
  }
  RecentFingerprint& entry = state.recent.front();

  const std::uint32_t previous = entry.count;
  throttle_count_up(entry.count);

  const bool too_soon = entry.last_sent_ms && now >= *entry.last_sent_ms &&
                        throttle_saturating_difference(now, *entry.last_sent_ms) < entry.resend_interval_ms;
  const std::uint32_t cap =
      occurrence.severity == Severity::fatal && previous == 0 ? kReportsPerProcessFirstFatal : kReportsPerProcess;
  if (too_soon || state.window_sent >= kReportsPerWindow || state.total_sent >= cap) {
    throttle_count_up(state.suppressed);
    return std::nullopt;
  }

  const std::uint32_t occurrences = entry.count - entry.count_at_last_send;
  entry.count_at_last_send = entry.count;
  if (entry.last_sent_ms) {
    entry.resend_interval_ms = std::min(entry.resend_interval_ms > std::numeric_limits<std::int64_t>::max() / 2
                                            ? std::numeric_limits<std::int64_t>::max()
                                            : entry.resend_interval_ms * 2,
                                        kLongestResendIntervalMs);
  }
  entry.last_sent_ms = now;
  throttle_count_up(state.total_sent);
  ++state.window_sent;
  return build_app_error_request(context, occurrence, print.fingerprint, print.signature,
                                 ReportCounts{occurrences, state.suppressed, entry.first_seen_ms});
}

SharedThrottle& process_throttle() {
  // Made on first use; function-local statics are initialised once, thread-safely.
  static SharedThrottle shared;
  return shared;
}

}  // namespace vantrel::core::reporting
