#include "supervisor/minecraft_fetch/loader_installer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <thread>

#include "core/unicode.hpp"
#include "supervisor/job/spawn.hpp"

namespace vantrel::supervisor {
namespace {

using InstallerClock = std::chrono::steady_clock;

// The longest silence between two looks at the stop check and the time limit.
constexpr std::chrono::milliseconds kInstallerPollTurn{200};
// While the run waits for the exit after its output has closed.
constexpr std::chrono::milliseconds kInstallerExitTurn{20};
// A line longer than this is cut, so that output without line feeds cannot fill memory.
constexpr std::size_t kInstallerLineLimit = 16384;
// Once killed, how long a process that escaped the kill may keep the output open before
// the rest of it is no longer read.
constexpr std::chrono::seconds kInstallerDrainAfterKill{10};

// Splits one output stream into lines and hands each line with text on.
class InstallerLineSplitter {
 public:
  template <class Sink>
  void feed(std::string_view bytes, Sink&& sink) {
    for (char c : bytes) {
      if (c == '\n') {
        finish(sink);
      } else if (!cut_) {
        if (pending_.size() < kInstallerLineLimit) {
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
    // Bytes that are not UTF-8 (a locale's path or message) are replaced, never a reason
    // to stop reading: a pipe nobody reads would block the installer.
    std::string line = core::unicode::to_valid_utf8(pending_);
    if (cut_) line += " [truncated]";
    pending_.clear();
    cut_ = false;
    if (!core::unicode::trim_white_space(line).empty()) sink(std::move(line));
  }

  std::string pending_;
  bool cut_ = false;
};

struct InstallerStream {
  unique_fd fd;
  InstallerLineSplitter lines;
};

// Reads what each open stream has, waiting at most `wait` for the first bytes.
template <class Sink>
void read_installer_streams(std::array<InstallerStream, 2>& streams, std::chrono::milliseconds wait, Sink&& sink) {
  std::array<pollfd, 2> fds{};
  std::array<InstallerStream*, 2> polled{};
  nfds_t count = 0;
  for (InstallerStream& s : streams) {
    if (!s.fd) continue;
    fds[count] = pollfd{s.fd.get(), POLLIN, 0};
    polled[count++] = &s;
  }
  if (count == 0) return;
  if (::poll(fds.data(), count, static_cast<int>(wait.count())) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    InstallerStream& s = *polled[i];
    std::array<char, 8192> buffer{};
    const ssize_t n = ::read(s.fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      s.lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), sink);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      s.lines.end(sink);
      s.fd.reset();
    }
  }
}

}  // namespace

std::expected<std::vector<std::string>, std::string> run_loader_installer(
    const LoaderInstallerRun& run, const std::function<void(std::string_view)>& log,
    const std::function<bool()>& stop_check) {
  ProcessSpec spec;
  spec.program = run.program;
  spec.args = run.args;
  spec.working_dir = run.working_dir;
  for (const auto& [name, value] : run.env) spec.env[name] = value;
  // A tree of its own: everything the installer starts carries its ownership marker, so a
  // kill reaches processes that left its process group too.
  auto process = spawn_game_process(std::move(spec));
  if (!process) return std::unexpected(fmt::format("The loader installer could not be started: {}", process.error()));

  // The installer reads end of input at once.
  (void)take_process_stdin(*process);
  std::array<InstallerStream, 2> streams{};
  if (auto out = take_process_stdout(*process)) streams[0].fd = std::move(*out);
  if (auto err = take_process_stderr(*process)) streams[1].fd = std::move(*err);
  const std::shared_ptr<ProcessControl> control = get_process_control(*process);

  std::deque<std::string> kept;
  auto on_line = [&](std::string line) {
    if (log) log(line);
    kept.push_back(std::move(line));
    if (kept.size() > loader_installer_kept_lines) kept.pop_front();
  };

  const auto started = InstallerClock::now();
  std::optional<std::string_view> stop_reason;
  std::optional<InstallerClock::time_point> killed_at;
  auto kill_tree = [&] {
    (void)signal_process_tree(*control, SignalKind::kill);
    if (!killed_at) killed_at = InstallerClock::now();
  };
  // The time limit counts as passed only once more than the limit has gone by.
  auto check_stop = [&] {
    if (stop_reason) return;
    if (stop_check && stop_check()) {
      stop_reason = "cancelled";
    } else if (InstallerClock::now() - started > run.time_limit) {
      stop_reason = "timed out";
    } else {
      return;
    }
    kill_tree();
  };

  auto streams_open = [&] { return streams[0].fd || streams[1].fd; };
  while (streams_open()) {
    read_installer_streams(streams, kInstallerPollTurn, on_line);
    check_stop();
    if (killed_at && streams_open()) {
      // A process started while the last pass ran escaped it; another pass finds it. One
      // that hid its marker is not waited for beyond a bound.
      kill_tree();
      if (InstallerClock::now() - *killed_at > kInstallerDrainAfterKill) {
        for (InstallerStream& s : streams) {
          s.lines.end(on_line);
          s.fd.reset();
        }
      }
    }
  }

  // The output is closed; the limit and the stop check keep applying until the exit.
  std::optional<ProcessExit> exit;
  for (;;) {
    if (stop_reason) {
      // Killed: the exit follows at once.
      auto status = wait_process(*process);
      if (!status) {
        return std::unexpected(fmt::format("The loader installer could not be waited on: {}", status.error()));
      }
      exit = *status;
      break;
    }
    auto status = try_wait_process(*process);
    if (!status) return std::unexpected(fmt::format("The loader installer could not be waited on: {}", status.error()));
    if (status->has_value()) {
      exit = **status;
      break;
    }
    check_stop();
    if (!stop_reason) std::this_thread::sleep_for(kInstallerExitTurn);
  }

  if (stop_reason) return std::unexpected(fmt::format("The loader installer {}.", *stop_reason));
  if (exit->success) return std::vector<std::string>(kept.begin(), kept.end());
  return std::unexpected(fmt::format(
      "The loader installer failed{}.{}", exit->exit_code ? fmt::format(" (exit code {})", *exit->exit_code) : "",
      kept.empty() ? "" : fmt::format("\nInstaller output:\n{}", fmt::join(kept, "\n"))));
}

}  // namespace vantrel::supervisor
