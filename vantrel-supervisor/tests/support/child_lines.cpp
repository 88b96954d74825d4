#include "support/child_lines.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vantrel::test {

std::string test_program(std::string_view name) { return std::string(VANTREL_TEST_PROGRAMS) + "/" + std::string(name); }

std::optional<std::string> LineReader::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto end = buffered_.find('\n', scanned_); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffered_.size();
    if (ended_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string LineReader::take_buffered() {
  scanned_ = 0;
  return std::exchange(buffered_, {});
}

std::optional<std::string> LineReader::until_prefix(std::string_view prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next(left);
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
}

std::vector<pid_t> pids_after(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<pid_t> pids;
  std::string start = std::string(prefix) + " ";
  for (const auto& line : lines) {
    if (line.starts_with(start)) pids.push_back(static_cast<pid_t>(std::stol(line.substr(start.size()))));
  }
  return pids;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (!stat.good() && text.empty()) return false;
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

bool any_thread_alive(pid_t pid) {
  std::error_code error;
  for (const auto& thread : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string name = thread.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos && process_alive(std::stoi(name))) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantrel::test
