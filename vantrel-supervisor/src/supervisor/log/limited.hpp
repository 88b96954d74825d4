// Diagnostic lines that a client or peer can make the program write as often as it likes,
// one for each bad request it sends. Each kind of line (its format text) is written at
// most kLimitedLinesPerWindow times in each kLimitWindow; the lines left out are counted,
// and the count goes out with the next line of that kind that is written, appended to it
// as " … and 9995 more like it". Lines of the program's own events are not limited:
// they are written with `log`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantrel::supervisor {

inline constexpr std::size_t kLimitedLinesPerWindow = 5;
inline constexpr std::chrono::milliseconds kLimitWindow{1000};

// Which counts of lines left out to write: those whose window has closed, or (at exit, when
// no later line will carry them) all of them.
enum class LeftOutLines : std::uint8_t { closed_windows, all };

// The bookkeeping of limited lines, apart from the clock and standard error.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // What to write for a line of `kind` offered at `now`: the line, with the count of the
  // lines of its kind left out before it appended; nothing when this one is left out.
  [[nodiscard]] std::optional<std::string> offer(std::string_view kind, std::string line, Clock::time_point now);

  // For every kind with lines left out (whose window has closed by `now`, unless `which`
  // says all): the last line left out, with the count of the others appended. That line
  // opens the kind's next window.
  [[nodiscard]] std::vector<std::string> left_out(Clock::time_point now, LeftOutLines which);
  // When the first window with lines left out closes (its count is due then); nothing
  // while no line is left out.
  [[nodiscard]] std::optional<Clock::time_point> left_out_due() const;

 private:
  struct Kind {
    Clock::time_point window_start{};
    std::size_t written = 0;  // in the window that began at window_start
    std::uint64_t left_out = 0;
    std::string last_left_out;
  };
  // One entry per format text, so as many as the program has limited lines.
  std::map<std::string, Kind, std::less<>> kinds_;
};

// Writes the line as `log` does, unless its kind has had its share of the window.
void log_limited_line(std::string_view kind, std::string line);

template <class... Args>
void log_limited(fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view kind = format;
  log_limited_line(std::string_view(kind.data(), kind.size()), fmt::format(format, std::forward<Args>(args)...));
}

// Writes the counts of lines left out, each with the last line of its kind left out.
void log_left_out_lines(LeftOutLines which = LeftOutLines::closed_windows);
// When `log_left_out_lines` next has a count to write; nothing while none is left out.
[[nodiscard]] std::optional<LineLimiter::Clock::time_point> left_out_lines_due();

}  // namespace vantrel::supervisor
