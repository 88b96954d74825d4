// Waits measured in milliseconds that a game's descriptor chooses, which may be as large
// as a 64-bit count allows. Turned into clock durations and deadlines they saturate at
// the clock's far end instead of overflowing, so a huge wait means "wait for ever"
// rather than "do not wait".
#pragma once

#include <chrono>
#include <cstdint>

namespace vantrel::supervisor {

// `ms` on the steady clock, or the clock's longest duration when it does not fit.
[[nodiscard]] std::chrono::steady_clock::duration saturating_milliseconds(std::uint64_t ms);

// `ms` after `from`, or the clock's last instant when that lies beyond it.
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                                   std::uint64_t ms);

}  // namespace vantrel::supervisor
