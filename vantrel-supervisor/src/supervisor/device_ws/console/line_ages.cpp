#include "supervisor/device_ws/console/line_ages.hpp"

#include <algorithm>
#include <iterator>

#include "supervisor/device_ws/peer/delivery.hpp"

namespace vantrel::supervisor::device_ws {

namespace {
// Reads closer together than this are noted as one (the later): a line's age is then
// known to within this, and a console read every few milliseconds costs no more to follow.
constexpr std::chrono::milliseconds closest_reads{100};
// Bounds what one followed console costs a peer: every other read kept is `closest_reads`
// after the one before, so these span more than the freshness.
constexpr std::size_t most_reads = 256;
}  // namespace

void ConsoleLineAges::seen(std::uint64_t next_cursor, Clock::time_point now) {
  if (!seen_.empty() && next_cursor < seen_.back().next_cursor) {
    // A console numbered anew (another backend): what was known no longer holds.
    seen_.clear();
  }
  if (seen_.size() > 1 && seen_.back().next_cursor == next_cursor) {
    // The lines from the console's place on are printed later still. (The first read is
    // kept as it was: the lines it saw are as old as it, however long the console is quiet.)
    seen_.back().at = now;
  } else if (seen_.size() > 1 && now - seen_[seen_.size() - 2].at < closest_reads) {
    // The lines the last read found new are then known to be printed after the read before
    // it, at most that much earlier.
    seen_.back() = {next_cursor, now};
  } else {
    seen_.push_back({next_cursor, now});
  }
  // A read older than the oldest a line may be is kept only as the one before all others.
  while (seen_.size() > 2 && seen_[1].at < now - console_line_freshness) seen_.pop_front();
  if (seen_.size() > most_reads) seen_.pop_front();
}

std::uint64_t ConsoleLineAges::first_printed_since(Clock::time_point since) const {
  // Before the first read nothing is known of when a line was printed.
  if (seen_.empty() || seen_.front().at >= since) return 0;
  // The lines from a read's place on were printed after that read. (The reads are in time
  // order; a peer's tick may ask this for every line it sends.)
  const auto read = std::lower_bound(seen_.begin(), seen_.end(), since,
                                     [](const Seen& seen, Clock::time_point at) { return seen.at < at; });
  return read == seen_.end() ? seen_.back().next_cursor : read->next_cursor;
}

std::optional<ConsoleLineAges::Clock::time_point> ConsoleLineAges::printed_after(std::uint64_t number) const {
  if (seen_.empty()) return std::nullopt;
  // The reads are in the order of the console's lines too: the last one whose next line was
  // `number` or before it.
  const auto later = std::upper_bound(seen_.begin(), seen_.end(), number,
                                      [](std::uint64_t line, const Seen& seen) { return line < seen.next_cursor; });
  return later == seen_.begin() ? seen_.front().at : std::prev(later)->at;
}

}  // namespace vantrel::supervisor::device_ws
