// What a run keeps of one of restic's output streams: its last lines, within a budget of
// bytes, whatever the run's length. restic under --json prints a status line many times a
// second for as long as a backup runs, for hours over a slow upload; what is read of a
// stream once the run is over (the summary, which restic prints last, or the lines that
// say why it failed) is at its end. A caller that needs more reads the lines as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace vantrel::supervisor::restic {

class ResticKeptLines {
 public:
  // The last line is always kept, however long; older lines only while all kept, each with
  // its line feed, fit in `budget` bytes.
  explicit ResticKeptLines(std::size_t budget) : budget_(budget) {}

  void add(std::string line);

  // The kept lines, oldest first, each followed by "\n".
  [[nodiscard]] std::string text() const;
  // How many lines were let go to stay within the budget.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t budget_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;  // the kept lines with their line feeds
  std::uint64_t dropped_ = 0;
};

}  // namespace vantrel::supervisor::restic
