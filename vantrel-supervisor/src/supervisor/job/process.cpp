#include "supervisor/job/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "supervisor/files/read_file.hpp"

namespace vantrel::supervisor {
namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Sends `sig` to the child's group when the child still leads it, else to the child alone.
int signal_group_or_child(const ProcessControl& control, int sig) {
  auto send = [sig](pid_t pid) {
    pid_t target = ::getpgid(pid) == pid ? -pid : pid;
    return ::kill(target, sig) == 0 ? 0 : errno;
  };
  if (control.child) return control.child->with_live_pid(send);
  return send(static_cast<pid_t>(control.pid));
}

}  // namespace

ProcessExit process_exit_from_wait_status(int wait_status) {
  ProcessExit result;
  if (WIFEXITED(wait_status)) {
    result.exit_code = WEXITSTATUS(wait_status);
    result.success = *result.exit_code == 0;
  }
  return result;
}

std::expected<void, std::string> signal_process_tree(const ProcessControl& control, SignalKind kind) {
  switch (kind) {
    case SignalKind::interrupt:
      if (signal_group_or_child(control, SIGINT) != 0) {
        return std::unexpected(std::string("the server did not accept the request to shut down."));
      }
      return {};
    case SignalKind::terminate: (void)signal_group_or_child(control, SIGTERM); return {};
    case SignalKind::kill:
      // The child and its group first, through its handle, which reaches it even once it has
      // dropped its marker; then the rest of the tree, which neither releases the job nor
      // is waited for here.
      if (control.child) {
        (void)signal_group_or_child(control, SIGKILL);
        (void)control.child->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
      }
      if (control.job) {
        kill_game_job(*control.job);
      } else if (!control.child) {
        ::kill(static_cast<pid_t>(control.pid), SIGKILL);
      }
      return {};
  }
  return {};
}

namespace detail {

std::optional<std::uint64_t> resident_kb_from_status(std::string_view status_text) {
  while (!status_text.empty()) {
    std::size_t end = status_text.find('\n');
    std::string_view line = status_text.substr(0, end);
    if (line.starts_with("VmRSS:")) {
      std::string digits;
      for (char c : line) {
        if (c >= '0' && c <= '9') digits.push_back(c);
      }
      return parse_u64(digits);
    }
    if (end == std::string_view::npos) break;
    status_text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::vector<std::string_view> stat_fields_after_name(std::string_view stat_text) {
  std::size_t close = stat_text.rfind(')');
  std::string_view rest = close == std::string_view::npos ? stat_text : stat_text.substr(close + 1);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  return fields;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> cpu_ticks_from_stat(std::string_view stat_text) {
  const std::vector<std::string_view> fields = stat_fields_after_name(stat_text);
  if (fields.size() < 13) return std::nullopt;
  auto user = parse_u64(fields[11]);
  auto system = parse_u64(fields[12]);
  if (!user || !system) return std::nullopt;
  return std::pair{*user, *system};
}

}  // namespace detail

std::optional<ProcessStats> read_process_stats(const ProcessControl& control) {
  auto status = read_whole_file(fmt::format("/proc/{}/status", control.pid));
  if (!status) return std::nullopt;
  auto resident = detail::resident_kb_from_status(*status);
  if (!resident) return std::nullopt;
  auto stat = read_whole_file(fmt::format("/proc/{}/stat", control.pid));
  if (!stat) return std::nullopt;
  auto ticks = detail::cpu_ticks_from_stat(*stat);
  if (!ticks) return std::nullopt;
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) per_second = 100;
  double cpu =
      (static_cast<double>(ticks->first) + static_cast<double>(ticks->second)) / static_cast<double>(per_second);
  return ProcessStats{*resident, cpu};
}

GameProcess wrap_child(ChildProcess child) {
  GameProcess process;
  process.stdin_writer = std::move(child.stdin_pipe);
  process.stdout_reader = std::move(child.stdout_pipe);
  process.stderr_reader = std::move(child.stderr_pipe);
  process.pid = static_cast<std::uint32_t>(child.handle->pid());
  process.child = std::move(child.handle);
  return process;
}

std::uint32_t game_process_pid(const GameProcess& process) { return process.pid; }

namespace {
std::optional<unique_fd> take(unique_fd& end) {
  if (!end) return std::nullopt;
  return std::optional<unique_fd>(std::in_place, end.release());
}
}  // namespace

std::optional<unique_fd> take_process_stdin(GameProcess& process) { return take(process.stdin_writer); }

std::optional<unique_fd> take_process_stdout(GameProcess& process) { return take(process.stdout_reader); }

std::optional<unique_fd> take_process_stderr(GameProcess& process) { return take(process.stderr_reader); }

std::expected<std::optional<ProcessExit>, std::string> try_wait_process(GameProcess& process) {
  auto status = process.child->try_wait();
  if (!status) return std::unexpected(os_error_text(status.error()));
  if (!*status) return std::optional<ProcessExit>{};
  return process_exit_from_wait_status(**status);
}

std::expected<ProcessExit, std::string> wait_process(GameProcess& process) {
  auto status = process.child->wait();
  if (!status) return std::unexpected(os_error_text(status.error()));
  return process_exit_from_wait_status(*status);
}

std::shared_ptr<ProcessControl> get_process_control(const GameProcess& process) { return process.control; }

bool end_started_process(GameProcess& process, std::chrono::milliseconds bound) {
  if (process.child) {
    (void)process.child->with_live_pid([](pid_t pid) {
      if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
      return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
    });
  }
  if (process.control && process.control->job) (void)kill_owned_process_tree(process.control->job);
  if (!process.child) return true;
  auto status = process.child->wait_for(bound);
  // One that cannot be waited for is not this process's child any more.
  return !status || status->has_value();
}

std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>> process_port_ranges(const GameProcess& process) {
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>> ranges;
  ranges.reserve(process.ports.size());
  for (const auto& port : process.ports) ranges.emplace_back(port.port, port.port, port.protocol);
  return ranges;
}

}  // namespace vantrel::supervisor
