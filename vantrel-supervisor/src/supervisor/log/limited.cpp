#include "supervisor/log/limited.hpp"

#include <mutex>

#include "supervisor/log.hpp"

namespace vantrel::supervisor {
namespace {

std::string with_count(std::string line, std::uint64_t more) {
  if (more > 0) fmt::format_to(std::back_inserter(line), " … and {} more like it", more);
  return line;
}

struct ProcessLimiter {
  std::mutex lock;  // guards `limiter`
  LineLimiter limiter;
};

ProcessLimiter& process_limiter() {
  // Never destroyed: threads may still log while the process exits.
  static auto* limiter = new ProcessLimiter;
  return *limiter;
}

}  // namespace

std::optional<std::string> LineLimiter::offer(std::string_view kind, std::string line, Clock::time_point now) {
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) found = kinds_.emplace(std::string(kind), Kind{}).first;
  Kind& k = found->second;
  if (k.written == 0 || now - k.window_start >= kLimitWindow) {
    k.window_start = now;
    k.written = 0;
  }
  if (k.written < kLimitedLinesPerWindow) {
    ++k.written;
    std::string text = with_count(std::move(line), k.left_out);
    k.left_out = 0;
    k.last_left_out.clear();
    return text;
  }
  ++k.left_out;
  k.last_left_out = std::move(line);
  return std::nullopt;
}

std::vector<std::string> LineLimiter::left_out(Clock::time_point now, LeftOutLines which) {
  std::vector<std::string> lines;
  for (auto& [kind, k] : kinds_) {
    if (k.left_out == 0) continue;
    if (which == LeftOutLines::closed_windows && now - k.window_start < kLimitWindow) continue;
    lines.push_back(with_count(std::exchange(k.last_left_out, {}), k.left_out - 1));
    k.left_out = 0;
    k.window_start = now;
    k.written = 1;
  }
  return lines;
}

std::optional<LineLimiter::Clock::time_point> LineLimiter::left_out_due() const {
  std::optional<Clock::time_point> due;
  for (const auto& [kind, k] : kinds_) {
    if (k.left_out == 0) continue;
    const Clock::time_point closes = k.window_start + kLimitWindow;
    if (!due || closes < *due) due = closes;
  }
  return due;
}

void log_limited_line(std::string_view kind, std::string line) {
  ProcessLimiter& process = process_limiter();
  std::optional<std::string> text;
  {
    std::lock_guard guard(process.lock);
    text = process.limiter.offer(kind, std::move(line), LineLimiter::Clock::now());
  }
  if (text) log_line(*text);
}

void log_left_out_lines(LeftOutLines which) {
  ProcessLimiter& process = process_limiter();
  std::vector<std::string> lines;
  {
    std::lock_guard guard(process.lock);
    lines = process.limiter.left_out(LineLimiter::Clock::now(), which);
  }
  for (const std::string& line : lines) log_line(line);
}

std::optional<LineLimiter::Clock::time_point> left_out_lines_due() {
  ProcessLimiter& process = process_limiter();
  std::lock_guard guard(process.lock);
  return process.limiter.left_out_due();
}

}  // namespace vantrel::supervisor
