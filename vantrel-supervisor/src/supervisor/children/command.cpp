#include "supervisor/children/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <system_error>

#include "supervisor/log.hpp"

namespace vantrel::supervisor {
namespace {

constexpr std::string_view default_search_path = "/bin:/usr/bin";

// What the child needs, built in the parent so the child allocates nothing.
struct ExecPlan {
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> envp_storage;
  std::vector<char*> envp;
  std::vector<std::string> candidates;  // paths to try, in order
  // "/bin/sh" followed by a slot for the script path and the arguments: the fallback for a
  // file that has no recognised executable format, as execvp does it.
  std::vector<char*> script_argv;
  std::string working_dir;
  bool has_working_dir = false;
};

char* c_text(std::string& text) { return text.data(); }

std::vector<std::string> build_environment(const ChildCommand& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (command.env_changes.contains(std::string(name))) continue;
    entries.emplace_back(text);
  }
  for (const auto& [name, value] : command.env_changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::optional<std::string_view> variable_in(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> exec_candidates(const std::string& program, const std::vector<std::string>& environment) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  std::string_view search = variable_in(environment, "PATH").value_or(default_search_path);
  std::vector<std::string> candidates;
  while (true) {
    std::size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    std::string path = dir.empty() ? std::string(".") : std::string(dir);
    path += '/';
    path += program;
    candidates.push_back(std::move(path));
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return candidates;
}

ExecPlan make_plan(const ChildCommand& command) {
  ExecPlan plan;
  plan.argv_storage.push_back(command.program);
  plan.argv_storage.insert(plan.argv_storage.end(), command.args.begin(), command.args.end());
  for (auto& arg : plan.argv_storage) plan.argv.push_back(c_text(arg));
  plan.argv.push_back(nullptr);

  plan.envp_storage = build_environment(command);
  for (auto& entry : plan.envp_storage) plan.envp.push_back(c_text(entry));
  plan.envp.push_back(nullptr);

  plan.candidates = exec_candidates(command.program, plan.envp_storage);

  static char shell[] = "/bin/sh";
  plan.script_argv.push_back(shell);
  plan.script_argv.push_back(nullptr);  // the script path, filled in by the child
  for (std::size_t i = 1; i < plan.argv.size(); ++i) plan.script_argv.push_back(plan.argv[i]);

  if (command.working_dir) {
    plan.working_dir = command.working_dir->string();
    plan.has_working_dir = true;
  }
  return plan;
}

// A descriptor for the child's end of a standard stream, numbered 3 or above so that
// installing it as 0, 1 or 2 never overwrites another one still to be installed.
std::expected<unique_fd, int> above_standard(unique_fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return unique_fd(moved);
}

struct StreamEnds {
  unique_fd parent;  // kept by this process (pipes only)
  unique_fd child;   // installed in the child; invalid to inherit ours
};

std::expected<StreamEnds, int> open_stream(Stdio mode, bool child_reads) {
  StreamEnds ends;
  switch (mode) {
    case Stdio::inherit: return ends;
    case Stdio::null: {
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno);
      ends.child = unique_fd(fd);
      break;
    }
    case Stdio::pipe: {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      ends.parent = child_reads ? std::move(pipe->write_end) : std::move(pipe->read_end);
      ends.child = child_reads ? std::move(pipe->read_end) : std::move(pipe->write_end);
      break;
    }
  }
  auto moved = above_standard(std::move(ends.child));
  if (!moved) return std::unexpected(moved.error());
  ends.child = std::move(*moved);
  return ends;
}

// What the child writes to the error pipe when its start fails.
struct ChildStartReport {
  int error = 0;
  int step = 0;  // a ChildStartStep
};

// Tells the parent why the start failed and ends the child. Async-signal-safe.
[[noreturn]] void fail_in_child(int error_fd, int error, ChildStartStep step = ChildStartStep::setup) noexcept {
  const ChildStartReport report{error, static_cast<int>(step)};
  const char* bytes = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    ssize_t n = ::write(error_fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

// Everything between fork and exec. Only async-signal-safe calls from here on.
[[noreturn]] void run_child(const ChildCommand& command, ExecPlan& plan, const std::array<int, 3>& streams,
                            int error_fd) noexcept {
  // Default dispositions first, then an empty mask, so that a signal pending now can
  // neither run one of this process's handlers nor stay ignored across exec.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &default_action, nullptr);  // fails harmlessly for reserved signals
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (command.own_process_group && ::setpgid(0, 0) != 0) fail_in_child(error_fd, errno);

  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) fail_in_child(error_fd, errno);
  }
  // Descriptors opened without close-on-exec by anyone in this process (libraries
  // included) stay out of the child; the error pipe is close-on-exec already.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);

  if (plan.has_working_dir && ::chdir(plan.working_dir.c_str()) != 0) {
    fail_in_child(error_fd, errno, ChildStartStep::working_folder);
  }

  for (const PreExecHook& hook : command.pre_exec_hooks) {
    if (int error = hook.run(hook.argument); error != 0) fail_in_child(error_fd, error);
  }

  if (plan.candidates.empty()) fail_in_child(error_fd, ENOENT, ChildStartStep::program);
  int last_error = ENOENT;
  bool denied = false;
  for (auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
    int error = errno;
    if (error == ENOEXEC) {
      plan.script_argv[1] = candidate.data();
      ::execve(plan.script_argv[0], plan.script_argv.data(), plan.envp.data());
      fail_in_child(error_fd, ENOEXEC, ChildStartStep::program);
    }
    if (error == EACCES) denied = true;
    last_error = error;
    // Like execvp: keep searching past entries that are missing or not reachable.
    if (error != ENOENT && error != ENOTDIR && error != EACCES && error != ESTALE && error != ETIMEDOUT &&
        error != ENODEV) {
      break;
    }
  }
  fail_in_child(error_fd, denied ? EACCES : last_error, ChildStartStep::program);
}

// Starts the child with vfork: this thread waits while the child sets itself up in this
// process's memory, until it runs the program or gives up, so a start copies no page
// tables however large this process is. Kept apart from its caller so that nothing of
// the caller's frame lives across the vfork.
[[gnu::noinline]] pid_t start_child(const ChildCommand& command, ExecPlan& plan, const std::array<int, 3>& streams,
                                    int error_fd) {
  // While the child shares this memory no handler of this process may run in it: every
  // signal stays blocked until the child has put back the default actions, and here
  // until the child is gone on its own way.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(command, plan, streams, error_fd);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return pid;
}

}  // namespace

std::string os_error_text(int error) { return std::generic_category().message(error); }

std::expected<std::optional<int>, int> ChildHandle::try_wait() {
  std::lock_guard guard(lock_);
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  if (r == 0) return std::optional<int>{};
  status_ = status;
  return status_;
}

std::expected<int, int> ChildHandle::wait() {
  // Wait without collecting, so that signals can still go out through with_live_pid
  // meanwhile; then collect under the lock.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  int wait_error = r < 0 ? errno : 0;

  std::lock_guard guard(lock_);
  if (status_) return *status_;
  if (wait_error != 0) return std::unexpected(wait_error);
  int status = 0;
  pid_t collected;
  do {
    collected = ::waitpid(pid_, &status, 0);
  } while (collected < 0 && errno == EINTR);
  if (collected < 0) return std::unexpected(errno);
  status_ = status;
  return status;
}

std::expected<std::optional<int>, int> ChildHandle::wait_for(std::chrono::milliseconds bound) {
  unique_fd ended;
  {
    std::lock_guard guard(lock_);
    if (status_) return status_;
    // Not collected, so the pid is still this child's.
    ended = unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    auto status = try_wait();
    if (!status || *status) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<int>{};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Without a descriptor (an old kernel) the child is asked again every 10 ms.
    pollfd wait{ended.get(), POLLIN, 0};
    const int timeout = static_cast<int>(std::min<std::int64_t>(left, ended ? 60'000 : 10));
    (void)::poll(ended ? &wait : nullptr, ended ? 1 : 0, timeout);
  }
}

bool collect_killed_child(ChildHandle& child, std::string_view what) {
  auto status = child.wait_for(kKilledChildWait);
  // One that cannot be waited for is not this process's child any more.
  if (!status || *status) return true;
  log("{} (pid {}) had not ended {} s after it was killed; going on without it.", what, child.pid(),
      kKilledChildWait.count());
  return false;
}

std::expected<ChildProcess, int> spawn_child(ChildCommand command) {
  auto child = spawn_child_explained(std::move(command));
  if (!child) return std::unexpected(child.error().error);
  return std::move(*child);
}

std::expected<ChildProcess, ChildStartFailure> spawn_child_explained(ChildCommand command) {
  const auto before_start = [](int error) { return std::unexpected(ChildStartFailure{error, ChildStartStep::setup}); };
  ExecPlan plan = make_plan(command);

  auto in = open_stream(command.stdin_mode, true);
  if (!in) return before_start(in.error());
  auto out = open_stream(command.stdout_mode, false);
  if (!out) return before_start(out.error());
  auto err = open_stream(command.stderr_mode, false);
  if (!err) return before_start(err.error());
  auto error_pipe = make_pipe();
  if (!error_pipe) return before_start(error_pipe.error());

  const std::array<int, 3> streams{in->child.get(), out->child.get(), err->child.get()};
  const int error_fd = error_pipe->write_end.get();

  const pid_t pid = start_child(command, plan, streams, error_fd);
  if (pid < 0) return before_start(errno);

  // Also from this side, so the group exists before anyone signals it.
  if (command.own_process_group) ::setpgid(pid, pid);

  in->child.reset();
  out->child.reset();
  err->child.reset();
  error_pipe->write_end.reset();

  // The pipe closes on exec: a report, or nothing once the program runs.
  ChildStartReport report;
  std::size_t received = 0;
  while (received < sizeof report) {
    ssize_t n =
        ::read(error_pipe->read_end.get(), reinterpret_cast<char*>(&report) + received, sizeof report - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  auto handle = std::make_shared<ChildHandle>(pid);
  if (received > 0) {
    // The child never ran the program; collect it before reporting.
    (void)handle->wait();
    ChildStartFailure failure{report.error != 0 ? report.error : EIO, ChildStartStep::setup};
    if (received == sizeof report && (report.step == static_cast<int>(ChildStartStep::working_folder) ||
                                      report.step == static_cast<int>(ChildStartStep::program))) {
      failure.step = static_cast<ChildStartStep>(report.step);
    }
    return std::unexpected(failure);
  }

  ChildProcess child;
  child.handle = std::move(handle);
  child.stdin_pipe = std::move(in->parent);
  child.stdout_pipe = std::move(out->parent);
  child.stderr_pipe = std::move(err->parent);
  return child;
}

std::expected<CapturedOutput, int> capture_output(ChildCommand command) {
  if (command.stdin_mode == Stdio::inherit) command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  auto child = spawn_child(std::move(command));
  if (!child) return std::unexpected(child.error());

  CapturedOutput output;
  std::array<pollfd, 2> fds{pollfd{child->stdout_pipe.get(), POLLIN, 0}, pollfd{child->stderr_pipe.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.stdout_text, &output.stderr_text};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0) {
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_streams;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  child->stdout_pipe.reset();
  child->stderr_pipe.reset();
  auto status = child->handle->wait();
  if (!status) return std::unexpected(status.error());
  output.wait_status = *status;
  return output;
}

}  // namespace vantrel::supervisor
