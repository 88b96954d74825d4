#include "support/process_limits.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_lines.hpp"
#include "support/program_run.hpp"

namespace vantrel::test {
namespace {

int lower_open_files(std::intptr_t soft) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  limit.rlim_cur = std::min(static_cast<rlim_t>(soft), limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

int cap_own_open_files(std::intptr_t cap) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  limit.rlim_max = std::min(static_cast<rlim_t>(cap), limit.rlim_max);
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

}  // namespace

void limit_open_files(supervisor::ChildCommand& command, rlim_t soft) {
  command.pre_exec_hooks.push_back({lower_open_files, static_cast<std::intptr_t>(soft)});
}

void cap_open_files(supervisor::ChildCommand& command, rlim_t limit) {
  command.pre_exec_hooks.push_back({cap_own_open_files, static_cast<std::intptr_t>(limit)});
}

void run_as_separate_user(supervisor::ChildCommand& command, uid_t uid) {
  command.args.insert(command.args.begin(), {std::to_string(uid), command.program});
  command.program = test_program("separate_user");
}

uid_t separate_user_id() { return 3'000'000 + static_cast<uid_t>(::getpid()); }

void set_soft_limit(pid_t pid, int resource, rlim_t soft, bool separate_user) {
  const std::string value = soft == RLIM_INFINITY ? std::string("unlimited") : std::to_string(soft);
  std::vector<std::string> args = {"--pid", std::to_string(pid),
                                   std::string(resource == RLIMIT_NPROC ? "--nproc=" : "--nofile=") + value + ":"};
  std::string program = "prlimit";
  if (separate_user) {
    args.insert(args.begin(), {std::to_string(separate_user_id()), "/usr/bin/prlimit"});
    program = test_program("separate_user");
  }
  const ProgramRun run = run_program(program, args);
  ASSERT_EQ(run.status, 0) << run.err;
}

rlimit process_limit(pid_t pid, int resource) {
  // "Max open files            1024                 20000                files"
  const std::string row = resource == RLIMIT_NPROC ? "Max processes" : "Max open files";
  std::ifstream limits(proc_path(pid, "limits"));
  const auto number = [](const std::string& text) {
    return text == "unlimited" ? RLIM_INFINITY : static_cast<rlim_t>(std::stoull(text));
  };
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(row)) continue;
    std::istringstream fields(line.substr(row.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return rlimit{number(soft), number(hard)};
  }
  ADD_FAILURE() << "no " << row << " for " << pid;
  return {};
}

namespace {

// The number after "<row>:" in /proc/PID/status.
std::uint64_t status_number(pid_t pid, std::string_view row) {
  std::ifstream status(proc_path(pid, "status"));
  const std::string start = std::string(row) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(start)) return std::stoull(line.substr(start.size()));
  }
  ADD_FAILURE() << "no " << row << " for " << pid;
  return 0;
}

}  // namespace

std::size_t thread_count(pid_t pid) { return static_cast<std::size_t>(status_number(pid, "Threads")); }

namespace {

std::set<int> descriptors_read_once(pid_t pid) {
  std::set<int> used;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), error)) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  return used;
}

// The descriptors the process holds, in a listing of /proc/PID/fd that two reads in a
// row agree on (tried for up to long_wait, then the last read): a descriptor the process
// opens and closes on its own while the test looks would otherwise be counted as held.
std::set<int> descriptors_in_use(pid_t pid) {
  std::set<int> used = descriptors_read_once(pid);
  const auto deadline = std::chrono::steady_clock::now() + long_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::set<int> again = descriptors_read_once(pid);
    if (again == used) break;
    used = std::move(again);
  }
  return used;
}

}  // namespace

std::size_t descriptor_gaps(pid_t pid) {
  const std::set<int> used = descriptors_in_use(pid);
  return used.empty() ? 0 : static_cast<std::size_t>(*used.rbegin()) + 1 - used.size();
}

std::size_t descriptor_count(pid_t pid) { return descriptors_in_use(pid).size(); }

int lowest_free_descriptor(pid_t pid) {
  const std::set<int> used = descriptors_in_use(pid);
  int free = 0;
  while (used.contains(free)) ++free;
  return free;
}

namespace {

// Writes `text` to a control file in one write; the system's reason when it refuses it.
std::optional<std::string> write_control(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) return std::string(std::strerror(error));
  return std::nullopt;
}

std::string read_control(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::expected<TaskLimit, std::string> TaskLimit::make() {
  namespace fs = std::filesystem;
  static std::atomic<int> made{0};
  const std::string name = "vantrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  fs::path top;
  std::error_code error;
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers", error)) {
    top = "/sys/fs/cgroup";
    if (read_control(top / "cgroup.controllers").find("pids") == std::string::npos) {
      return std::unexpected("the machine's control groups have no task limit (no pids controller)");
    }
    if (read_control(top / "cgroup.subtree_control").find("pids") == std::string::npos) {
      if (auto refused = write_control(top / "cgroup.subtree_control", "+pids")) {
        return std::unexpected("the task limit cannot be given to new control groups here: " + *refused);
      }
    }
  } else if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs", error)) {
    top = "/sys/fs/cgroup/pids";
  } else {
    return std::unexpected("this machine has no pids control group hierarchy at /sys/fs/cgroup");
  }
  const fs::path group = top / name;
  if (::mkdir(group.c_str(), 0755) != 0) {
    return std::unexpected("no control group can be made in " + top.string() + ": " + std::strerror(errno));
  }
  return TaskLimit(group, top);
}

TaskLimit::TaskLimit(TaskLimit&& other) noexcept
    : group_(std::exchange(other.group_, {})), top_(std::move(other.top_)) {}

TaskLimit::~TaskLimit() {
  if (group_.empty()) return;
  // What is still in the group (a process that outlived the test's child) goes back to
  // the top; the group can go once it holds nothing.
  (void)eventually(
      [&] {
        std::istringstream procs(read_control(group_ / "cgroup.procs"));
        for (std::string pid; std::getline(procs, pid);) (void)write_control(top_ / "cgroup.procs", pid);
        return ::rmdir(group_.c_str()) == 0 || errno == ENOENT;
      },
      std::chrono::seconds(10));
}

void TaskLimit::add(pid_t pid) const {
  const auto refused = write_control(group_ / "cgroup.procs", std::to_string(pid));
  ASSERT_FALSE(refused) << "moving " << pid << " into " << group_ << ": " << *refused;
}

void TaskLimit::limit_to(std::optional<std::size_t> tasks) const {
  const std::string value = tasks ? std::to_string(*tasks) : std::string("max");
  const auto refused = write_control(group_ / "pids.max", value);
  ASSERT_FALSE(refused) << "setting " << group_ << "/pids.max to " << value << ": " << *refused;
}

std::size_t TaskLimit::current() const { return std::stoul(read_control(group_ / "pids.current")); }

}  // namespace vantrel::test
