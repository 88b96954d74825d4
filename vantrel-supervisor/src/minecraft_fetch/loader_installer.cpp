#include "supervisor/minecraft_fetch/loader_installer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <deque>
#include <optional>

#include "core/unicode.hpp"
#include "supervisor/child_command.hpp"
#include "supervisor/job/process.hpp"

namespace vantrel::supervisor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 200;
constexpr std::size_t kLineLimit = 16384;
// After the installer has ended, how long a program it left behind may keep its output
// open before the rest is no longer read.
constexpr std::chrono::seconds kDrainAfterExit{2};

// Splits one output stream into lines and hands each line with text on.
class LineSplitter {
 public:
  template <class Sink>
  void feed(std::string_view bytes, Sink&& sink) {
    for (char c : bytes) {
      if (c == '\n') {
        finish(sink);
      } else if (!cut_) {
        if (pending_.size() < kLineLimit) {
          pending_.push_back(c);
        } else {
          cut_ = true;
        }
      }
    }
  }
  template <class Sink>
  void end(Sink&& sink) {
    if (!pending_.empty() || cut_) finish(sink);
  }

 private:
  template <class Sink>
  void finish(Sink& sink) {
    if (!cut_ && pending_.ends_with('\r')) pending_.pop_back();
    std::string line = core::unicode::to_valid_utf8(pending_);
    if (cut_) line += " [truncated]";
    pending_.clear();
    cut_ = false;
    if (!core::unicode::trim_white_space(line).empty()) sink(std::move(line));
  }

  std::string pending_;
  bool cut_ = false;
};

struct Stream {
  unique_fd fd;
  LineSplitter lines;
};

// Reads what each open stream has, waiting at most `wait_ms` for the first bytes.
template <class Sink>
void read_streams(std::array<Stream, 2>& streams, int wait_ms, Sink&& sink) {
  std::array<pollfd, 2> fds{};
  nfds_t count = 0;
  std::array<Stream*, 2> polled{};
  for (Stream& s : streams) {
    if (!s.fd) continue;
    fds[count] = pollfd{s.fd.get(), POLLIN, 0};
    polled[count++] = &s;
  }
  if (count == 0) {
    ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    return;
  }
  if (::poll(fds.data(), count, wait_ms) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    Stream& s = *polled[i];
    char buffer[8192];
    ssize_t n = ::read(s.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      s.lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), sink);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      s.lines.end(sink);
      s.fd.reset();
    }
  }
}

void kill_tree(ChildHandle& child) {
  // The installer leads its own group, so what it started (git, compilers) goes too.
  (void)child.with_live_pid([](pid_t pid) {
    ::kill(-pid, SIGKILL);
    return ::kill(pid, SIGKILL);
  });
  (void)child.wait();
}

}  // namespace

std::expected<void, std::string> run_loader_installer(const LoaderInstallerRun& run,
                                                      const std::function<void(std::string_view)>& log,
                                                      const std::function<bool()>& stop_check) {
  ChildCommand command;
  command.program = run.program;
  command.args = run.args;
  command.working_dir = run.working_dir;
  for (const auto& [name, value] : run.env) command.env_changes[name] = value;
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  command.own_process_group = true;
  auto child = spawn_child(std::move(command));
  if (!child) {
    return std::unexpected(fmt::format("The loader installer could not be started: {}", os_error_text(child.error())));
  }

  std::array<Stream, 2> streams{Stream{std::move(child->stdout_pipe), {}}, Stream{std::move(child->stderr_pipe), {}}};
  std::deque<std::string> kept;
  auto on_line = [&](std::string line) {
    if (log) log(line);
    kept.push_back(std::move(line));
    if (kept.size() > loader_installer_kept_lines) kept.pop_front();
  };

  const auto started = Clock::now();
  std::optional<int> wait_status;
  std::optional<Clock::time_point> ended_at;
  for (;;) {
    read_streams(streams, kPollMs, on_line);
    const bool streams_open = streams[0].fd || streams[1].fd;
    if (!wait_status) {
      auto status = child->handle->try_wait();
      if (!status) {
        kill_tree(*child->handle);
        return std::unexpected(
            fmt::format("The loader installer could not be waited on: {}", os_error_text(status.error())));
      }
      if (status->has_value()) {
        wait_status = **status;
        ended_at = Clock::now();
      }
    }
    if (wait_status) {
      if (!streams_open || Clock::now() - *ended_at > kDrainAfterExit) break;
      continue;
    }
    if (stop_check && stop_check()) {
      kill_tree(*child->handle);
      return std::unexpected("The loader installer cancelled.");
    }
    if (Clock::now() - started >= run.time_limit) {
      kill_tree(*child->handle);
      return std::unexpected("The loader installer timed out.");
    }
  }

  const ProcessExit exit = process_exit_from_wait_status(*wait_status);
  if (exit.success) return {};
  return std::unexpected(fmt::format("The loader installer failed{}.\nInstaller output:\n{}",
                                     exit.exit_code ? fmt::format(" (exit code {})", *exit.exit_code) : "",
                                     fmt::join(kept, "\n")));
}

}  // namespace vantrel::supervisor
