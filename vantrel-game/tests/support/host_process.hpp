// A real `vantrel-game host` process in a test: started with its own host folder, its
// standard error read line by line with deadlines, ended (and reaped) when the test is
// done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/children/command.hpp"
#include "support/child_lines.hpp"

namespace vantrel::test {

class HostProcess {
 public:
  // `vantrel-game host <args>` with VANTREL_HOST_DIR set to `folder` (unless `env`
  // says otherwise) and the seal key variable removed.
  static HostProcess start(const std::filesystem::path& folder, const std::vector<std::string>& args = {},
                           std::map<std::string, std::optional<std::string>> env = {});
  // The command start() runs, for a test to change before start_command().
  [[nodiscard]] static supervisor::ChildCommand command(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& args = {},
                                                        std::map<std::string, std::optional<std::string>> env = {});
  // Any command whose standard error is to be read the same way.
  static HostProcess start_command(supervisor::ChildCommand command);

  HostProcess(HostProcess&&) noexcept = default;
  HostProcess& operator=(HostProcess&&) noexcept = default;
  ~HostProcess();

  [[nodiscard]] pid_t pid() const;
  // The next line of standard error containing `text`; earlier lines are kept in `lines()`.
  [[nodiscard]] std::optional<std::string> line_with(std::string_view text,
                                                     std::chrono::milliseconds timeout = long_wait);
  // Waits for the "listening" line.
  [[nodiscard]] bool wait_listening(std::chrono::milliseconds timeout = long_wait);
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  // Reads what is left of standard error (until its end or the timeout) into `lines()`.
  void read_rest(std::chrono::milliseconds timeout = long_wait);
  // Sends the signal (if the process runs) and waits for its end; the wait status.
  int stop(int signal);
  // Waits for its end without a signal; the wait status, or nothing after the timeout.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout = long_wait);

 private:
  HostProcess() = default;
  supervisor::ChildProcess child_;
  std::unique_ptr<LineReader> reader_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// The exit code of a wait status that is a normal exit, else -1.
[[nodiscard]] int exit_code_of(int wait_status);

}  // namespace vantrel::test
