// Starting child programs from this multi-threaded process, and the handle on a started
// child. Everything the child needs (argument and environment arrays, the path to try,
// the descriptors) is built before the fork; between fork and exec the child makes only
// async-signal-safe system calls.
//
// Every child starts with default signal dispositions and an empty signal mask, whatever
// this process blocks or ignores (both survive exec, and a child that inherited an
// ignored SIGTERM could never be asked to stop). It inherits no descriptor beyond its
// standard input, output and error.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

enum class Stdio { inherit, null, pipe };

// A step the child runs after the fork and before the program is loaded. It may make
// async-signal-safe system calls only; it returns 0, or an errno value that fails the start.
struct PreExecHook {
  int (*run)(std::intptr_t argument) noexcept = nullptr;
  std::intptr_t argument = 0;
};

struct ChildCommand {
  // A path, or a bare name looked up in the child's PATH.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Changes to the environment inherited from this process, by name: a value sets the
  // variable, nullopt removes it. Setting a name again replaces the earlier change.
  std::map<std::string, std::optional<std::string>> env_changes;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // The child calls setpgid(0, 0) and so leads a process group whose id is its pid.
  bool own_process_group = false;
  // Run in order, after the working folder is set.
  std::vector<PreExecHook> pre_exec_hooks;
};

// The handle on one started child: its pid and, once collected, its wait status. Waits
// and signals go through it, so a signal is never sent to a pid that has been collected
// and may already name another process.
class ChildHandle {
 public:
  explicit ChildHandle(pid_t pid) : pid_(pid) {}

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Without blocking: nullopt while the child runs, else its wait status. Error: errno.
  [[nodiscard]] std::expected<std::optional<int>, int> try_wait();
  // Blocks until the child has ended and gives its wait status. Error: errno.
  [[nodiscard]] std::expected<int, int> wait();
  // As wait, for at most `bound`: nullopt when the child still runs then. What follows a
  // kill waits this way, since a kill can miss or a child take long to go.
  [[nodiscard]] std::expected<std::optional<int>, int> wait_for(std::chrono::milliseconds bound);

  // Runs `send(pid)` while the child is certainly not collected (its pid cannot be reused
  // meanwhile) and gives its result; ESRCH once the child has been collected.
  template <class F>
  int with_live_pid(F&& send) {
    std::lock_guard guard(lock_);
    if (status_) return ESRCH;
    return send(pid_);
  }

 private:
  const pid_t pid_;
  std::mutex lock_;            // guards status_ and every waitpid that may collect pid_
  std::optional<int> status_;  // the wait status once collected
};

// How long a child is waited for once it has been killed.
inline constexpr std::chrono::seconds kKilledChildWait{5};

// Waits for a child that has just been sent SIGKILL, kKilledChildWait at most: a kill cannot
// be refused, but a child held in the kernel can take its time. False, with `what` and its
// pid said in the log, when it still runs then; the caller goes on without it.
bool collect_killed_child(ChildHandle& child, std::string_view what);

struct ChildProcess {
  std::shared_ptr<ChildHandle> handle;
  // Present for the streams started with Stdio::pipe.
  unique_fd stdin_pipe;
  unique_fd stdout_pipe;
  unique_fd stderr_pipe;
};

// Starts the command. Error: the errno value of the first step that failed (in the
// child: setting the working folder, a pre-exec hook, or loading the program).
[[nodiscard]] std::expected<ChildProcess, int> spawn_child(ChildCommand command);

// Where a start failed: before the child was on its way (pipes, the fork, its own setup
// and pre-exec hooks), entering its working folder, or loading the program (which includes
// the interpreter a script names).
enum class ChildStartStep : std::uint8_t { setup, working_folder, program };

struct ChildStartFailure {
  int error = 0;  // errno
  ChildStartStep step = ChildStartStep::setup;
};

// As spawn_child, and the error tells which step failed. The child tells it through a
// close-on-exec pipe, so a failure after the fork reaches this process as its own would.
[[nodiscard]] std::expected<ChildProcess, ChildStartFailure> spawn_child_explained(ChildCommand command);

struct CapturedOutput {
  int wait_status = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the command with its standard output and error captured in full (its standard
// input as given, the null device when left to inherit) and waits for it. Error: errno.
[[nodiscard]] std::expected<CapturedOutput, int> capture_output(ChildCommand command);

// The operating system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string os_error_text(int error);

}  // namespace vantrel::supervisor
