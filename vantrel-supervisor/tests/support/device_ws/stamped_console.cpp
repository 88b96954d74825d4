#include "support/device_ws/stamped_console.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace vantrel::test {

namespace {

long long stamp_ms(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::string stamped_line(const std::string& server_id, std::uint64_t number, std::size_t width, char fill) {
  std::string line = fmt::format("{} line {} at {} ", server_id, number, stamp_ms(std::chrono::steady_clock::now()));
  if (line.size() < width) line.resize(width, fill);
  return line;
}

void StampedConsoleSeen::take(const std::string& server_id, const std::string& line, Clock::time_point at) {
  if (const auto missed = tally.take(line)) {
    if (next) *next += *missed;
    return;
  }
  if (line.ends_with(" bytes of this line were not shown here.")) cut.emplace_back(line, at);
  char name[64] = {};
  unsigned long long number = 0;
  long long printed = 0;
  if (std::sscanf(line.c_str(), "%63s line %llu at %lld", name, &number, &printed) != 3 || name != server_id) {
    other_lines.push_back(line);
    if (next) ++*next;
    return;
  }
  if (next && number != *next && in_order) {
    in_order = false;
    first_disorder =
        fmt::format("line {} came where line {} was due, after {} lines shown", number, *next, shown.size());
  }
  next = number + 1;
  shown.push_back({at, std::chrono::milliseconds(stamp_ms(at) - printed)});
}

std::chrono::milliseconds StampedConsoleSeen::oldest_from(Clock::time_point from) const {
  std::chrono::milliseconds oldest{};
  for (const Shown& line : shown) {
    if (line.at >= from) oldest = std::max(oldest, line.age);
  }
  return oldest;
}

std::size_t StampedConsoleSeen::shown_from(Clock::time_point from) const {
  return static_cast<std::size_t>(
      std::count_if(shown.begin(), shown.end(), [&](const Shown& line) { return line.at >= from; }));
}

std::chrono::milliseconds StampedConsoleSeen::longest_wait(Clock::time_point from, Clock::time_point until) const {
  std::chrono::milliseconds longest{};
  Clock::time_point last = from;
  for (const Shown& line : shown) {
    if (line.at < from || line.at > until) continue;
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(line.at - last));
    last = line.at;
  }
  return std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(until - last));
}

StampedPrinters::~StampedPrinters() {
  stop_.store(true);
  for (auto& printer : printers_) printer.join();
}

void StampedPrinters::print(const std::string& server_id, std::uint64_t rate, std::size_t width,
                            std::atomic<std::uint64_t>* printed, LongStampedLines long_lines) {
  printers_.emplace_back([this, server_id, rate, width, printed, long_lines] {
    using namespace std::chrono_literals;
    std::uint64_t count = 0;
    const auto began = std::chrono::steady_clock::now();
    for (std::uint64_t step = 1; !stop_.load(); ++step) {
      std::vector<std::string> lines;
      for (const std::uint64_t due = rate * step / 200; count < due; ++count) {
        const bool long_line = (long_lines.every > 0 && count % long_lines.every == long_lines.every - 1) ||
                               (long_lines.next != nullptr && long_lines.next->exchange(false));
        lines.push_back(long_line ? stamped_line(server_id, count, long_lines.width, long_lines.fill)
                                  : stamped_line(server_id, count, width));
      }
      if (!lines.empty()) backend_->append_all(server_id, std::move(lines));
      if (printed != nullptr) printed->store(count);
      std::this_thread::sleep_until(began + step * 5ms);
    }
  });
}

}  // namespace vantrel::test
