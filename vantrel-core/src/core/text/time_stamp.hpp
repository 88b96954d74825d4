// The time stamp that begins every diagnostic line: the system clock's time in UTC as
// YYYY-MM-DDTHH:MM:SS.mmmZ.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vantrel::core {

// Seconds and nanoseconds since 1970-01-01T00:00:00 UTC; a time before the epoch
// formats as the epoch. Milliseconds are cut, never rounded up.
[[nodiscard]] std::string format_utc_timestamp(std::int64_t seconds, std::uint32_t nanoseconds);
[[nodiscard]] std::string format_utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace vantrel::core
