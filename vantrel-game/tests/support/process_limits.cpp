#include "support/process_limits.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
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

std::size_t thread_count(pid_t pid) {
  std::ifstream status(proc_path(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  ADD_FAILURE() << "no thread count for " << pid;
  return 0;
}

namespace {

std::set<int> descriptors_in_use(pid_t pid) {
  std::set<int> used;
  for (const auto& entry : std::filesystem::directory_iterator(proc_path(pid, "fd"))) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  return used;
}

}  // namespace

std::size_t descriptor_gaps(pid_t pid) {
  const std::set<int> used = descriptors_in_use(pid);
  return used.empty() ? 0 : static_cast<std::size_t>(*used.rbegin()) + 1 - used.size();
}

int lowest_free_descriptor(pid_t pid) {
  const std::set<int> used = descriptors_in_use(pid);
  int free = 0;
  while (used.contains(free)) ++free;
  return free;
}

}  // namespace vantrel::test
