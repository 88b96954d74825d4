// Cancellable waits: sleeping in short slices so that a raised stop flag ends the wait
// within one slice.
#pragma once

#include <atomic>
#include <chrono>

namespace vantrel::game::runner {

// The longest sleep between two looks at the flag.
inline constexpr std::chrono::milliseconds kStopWaitSlice{25};

// Sleeps for `duration` on the monotonic clock. True as soon as the flag is seen raised;
// false when the time ran out with the flag clear (it is looked at once more at the end).
bool sleep_until_or_stopped(const std::atomic<bool>& stop, std::chrono::nanoseconds duration);

}  // namespace vantrel::game::runner
