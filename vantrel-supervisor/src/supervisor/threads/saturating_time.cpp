#include "supervisor/threads/saturating_time.hpp"

namespace vantrel::supervisor {

std::chrono::steady_clock::duration saturating_milliseconds(std::uint64_t ms) {
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
  if (ms >= static_cast<std::uint64_t>(longest)) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, std::uint64_t ms) {
  using TimePoint = std::chrono::steady_clock::time_point;
  const auto wait = saturating_milliseconds(ms);
  if (wait > TimePoint::max() - from) return TimePoint::max();
  return from + wait;
}

}  // namespace vantrel::supervisor
