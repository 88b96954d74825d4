// Helpers for tests that run real child processes: reading their output line by line
// with a deadline, telling whether a pid still runs, and a scratch folder.
#pragma once

#include "support/temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test {

// Generous, for a loaded 2-core machine.
inline constexpr std::chrono::seconds long_wait{30};

// The path of a program built from tests/programs/NAME.cpp.
[[nodiscard]] std::string test_program(std::string_view name);

// Reads lines from a descriptor it does not own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; nullopt at end of input or after `timeout`.
  [[nodiscard]] std::optional<std::string> next(std::chrono::milliseconds timeout = long_wait);
  // Lines until one starts with `prefix` (returned; the earlier ones are dropped).
  [[nodiscard]] std::optional<std::string> until_prefix(std::string_view prefix,
                                                        std::chrono::milliseconds timeout = long_wait);
  // What has been read and not yet given out as lines; from now on it is the caller's.
  [[nodiscard]] std::string take_buffered();

 private:
  int fd_;
  std::string buffered_;
  // How much of `buffered_` is known to hold no line feed: a long line is looked through
  // once, not again at every read.
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// The pid's number after "<prefix> " in each line that begins so.
[[nodiscard]] std::vector<pid_t> pids_after(const std::vector<std::string>& lines, std::string_view prefix);

// True while the process exists and is neither a zombie nor dead.
[[nodiscard]] bool process_alive(pid_t pid);

// True while any thread of the process runs. Unlike process_alive, a process whose main
// thread has exited (a zombie leader) counts while another of its threads runs on.
[[nodiscard]] bool any_thread_alive(pid_t pid);

// Polls `condition` every 10 ms until it holds or `timeout` passes; gives its last value.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = long_wait);

}  // namespace vantrel::test
