// Which application errors are reported now and which are only counted. One fault can
// produce hundreds of occurrences: each fingerprint is reported again only after a
// growing interval (5 minutes doubling to an hour), at most 5 reports go out in any
// 60-second window and at most 20 in the life of the process (30 when the extra ones
// are fatal errors seen for the first time). All times are occurrence times; the clock
// is never read.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/reporting/app_error/report_records.hpp"
#include "core/reporting/request.hpp"

namespace vantrel::core::reporting {

struct RecentFingerprint {
  std::string fingerprint;
  std::optional<std::int64_t> last_sent_ms;  // absent until the first report
  std::int64_t first_seen_ms = 0;
  std::int64_t resend_interval_ms = 0;
  std::uint32_t count = 0;  // occurrences since the entry was made; saturates
  std::uint32_t count_at_last_send = 0;
};

struct ThrottleState {
  std::vector<RecentFingerprint> recent;  // most recently seen first; at most 32
  std::int64_t window_start_ms = 0;
  std::uint32_t total_sent = 0;  // saturates; never reset
  std::uint32_t suppressed = 0;  // saturates; never reset
  std::uint32_t window_sent = 0;
};

// The request to send now, or nothing when the occurrence is held back (counted as
// suppressed) or blank (no stack, no http part, a message of white space only: not
// counted at all). The caller holds the state's lock.
[[nodiscard]] std::optional<Request> throttle_app_error(ThrottleState& state, const Context& context,
                                                        const Occurrence& occurrence);

// The process's one throttle state, made empty on first use, and the lock that guards it.
struct SharedThrottle {
  std::mutex lock;  // guards `state`
  ThrottleState state;
};
[[nodiscard]] SharedThrottle& process_throttle();

}  // namespace vantrel::core::reporting
