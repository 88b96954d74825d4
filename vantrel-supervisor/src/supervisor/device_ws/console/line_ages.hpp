// How old the lines of a followed console are, as far as one peer's console ticks saw: each
// read notes how far the console had gone, so a line is known to have been printed after
// the last read that had not seen it. Lines that would reach a peer too late are told to it
// instead of shown, without the consoles keeping a time for each line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace vantrel::supervisor::device_ws {

class ConsoleLineAges {
 public:
  using Clock = std::chrono::steady_clock;

  // A read at `now` found that the console's next line will be numbered `next_cursor`.
  void seen(std::uint64_t next_cursor, Clock::time_point now);
  // The first line known to have been printed at `since` or later: every line before it may
  // be older. 0 when nothing is known yet.
  [[nodiscard]] std::uint64_t first_printed_since(Clock::time_point since) const;
  // When line `number` is known to have been printed after: the last read that had not seen
  // it (the first read, for a line before it). Line `number` counts as printed since a time
  // exactly when this is at or after it (as `first_printed_since` says). Nothing before the
  // first read.
  [[nodiscard]] std::optional<Clock::time_point> printed_after(std::uint64_t number) const;

 private:
  struct Seen {
    std::uint64_t next_cursor = 0;
    Clock::time_point at;
  };
  std::deque<Seen> seen_;  // oldest first; the cursors only grow
};

}  // namespace vantrel::supervisor::device_ws
