// Console lines stamped with when they were printed, for judging how old each line a browser
// is shown is when it sees it: the consoles print them, and a browser's view of each console
// is read back line by line. The stamp is the steady clock's milliseconds, one clock for the
// whole test program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/console_tally.hpp"
#include "support/test_console_backend.hpp"

namespace vantrel::test {

// "<server> line <n> at <ms>", padded with `fill` (dots) to `width`.
[[nodiscard]] std::string stamped_line(const std::string& server_id, std::uint64_t number, std::size_t width,
                                       char fill = '.');

// Every `every`-th line of a printer (none when 0) is `width` bytes long, padded with `fill`,
// and so is the next line once `next` is set (which the printer then clears).
struct LongStampedLines {
  std::uint64_t every = 0;
  std::size_t width = 0;
  char fill = '.';
  std::atomic<bool>* next = nullptr;
};

// What one browser saw of one console it followed.
struct StampedConsoleSeen {
  using Clock = std::chrono::steady_clock;

  ConsoleTally tally;
  std::optional<std::uint64_t> next;  // the number of the line expected next, once one was read
  bool in_order = true;
  // The first line out of order: which was due and which came (for the failure's message).
  std::string first_disorder;
  // Each stamped line shown: when it was seen, and how old it was then.
  struct Shown {
    Clock::time_point at;
    std::chrono::milliseconds age;
  };
  std::vector<Shown> shown;
  std::vector<std::string> other_lines;  // lines shown that carry no stamp
  // Lines shown cut, and when each was seen.
  std::vector<std::pair<std::string, Clock::time_point>> cut;

  // Takes the next line of `server_id` the browser was shown, at `at`.
  void take(const std::string& server_id, const std::string& line, Clock::time_point at = Clock::now());
  // The oldest a line shown from `from` on was when it was seen.
  [[nodiscard]] std::chrono::milliseconds oldest_from(Clock::time_point from) const;
  [[nodiscard]] std::size_t shown_from(Clock::time_point from) const;
  // The longest the browser waited for the next line shown, from `from` until `until`.
  [[nodiscard]] std::chrono::milliseconds longest_wait(Clock::time_point from, Clock::time_point until) const;
};

// Consoles of a test backend printing stamped lines, each on a thread of its own, until the
// object goes.
class StampedPrinters {
 public:
  explicit StampedPrinters(std::shared_ptr<TestConsoleBackend> backend) : backend_(std::move(backend)) {}
  StampedPrinters(const StampedPrinters&) = delete;
  StampedPrinters& operator=(const StampedPrinters&) = delete;
  ~StampedPrinters();

  // Prints stamped lines of `width` bytes on `server_id`, `rate` a second (in steps of 5 ms),
  // some of them long; `printed` counts them.
  void print(const std::string& server_id, std::uint64_t rate, std::size_t width = 100,
             std::atomic<std::uint64_t>* printed = nullptr, LongStampedLines long_lines = {});

 private:
  std::shared_ptr<TestConsoleBackend> backend_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> printers_;
};

}  // namespace vantrel::test
