// Resource limits of real child processes in tests: starting a program with the soft
// limit of open files a desktop session gives, or as a user of its own whose tasks a
// per-user limit counts alone; changing a running process's limits; a task limit of a
// control group; and reading from /proc what it uses.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "supervisor/children/command.hpp"

namespace vantrel::test {

// The child starts with its soft limit of open files at `soft`, its hard limit kept.
void limit_open_files(supervisor::ChildCommand& command, rlim_t soft);
// The child starts with both its limits of open files at `limit` (when lower than its
// hard limit now), so that it cannot raise them.
void cap_open_files(supervisor::ChildCommand& command, rlim_t limit);

// The child runs through tests/programs/separate_user: run as root, under the user and
// group id `uid` (which must be able to reach the files it uses); otherwise under this
// user's own id in a user namespace of its own.
void run_as_separate_user(supervisor::ChildCommand& command, uid_t uid);
// An id for run_as_separate_user that no other process on the machine uses.
[[nodiscard]] uid_t separate_user_id();

// Sets the soft limit of `resource` (RLIMIT_NOFILE or RLIMIT_NPROC) of a running process,
// its hard limit kept. A process started with run_as_separate_user takes it only from a
// process of its own user (root may lack the capability to set it, as in a container):
// prlimit(1) is then run as that user. Fails the test when it cannot.
void set_soft_limit(pid_t pid, int resource, rlim_t soft, bool separate_user = false);
// The process's limit of `resource` (RLIMIT_NOFILE or RLIMIT_NPROC), as /proc shows it.
[[nodiscard]] rlimit process_limit(pid_t pid, int resource);

// The process's tasks (its threads).
[[nodiscard]] std::size_t thread_count(pid_t pid);
// The lowest descriptor number the process does not use: with its soft limit of open
// files there, its next descriptor cannot be made.
[[nodiscard]] int lowest_free_descriptor(pid_t pid);
// How many numbers below its highest descriptor the process leaves free.
[[nodiscard]] std::size_t descriptor_gaps(pid_t pid);
// How many descriptors the process holds.
[[nodiscard]] std::size_t descriptor_count(pid_t pid);

// A task limit that binds root too: a pids control group of the test's own (cgroup v2 at
// /sys/fs/cgroup, or the v1 pids hierarchy at /sys/fs/cgroup/pids). It counts the tasks
// (processes and threads) of the processes moved into it and of all they start later, and
// past its limit the system refuses each new one as it would at a user's limit. Gone with
// the object; processes still in it go back to the hierarchy's top group first.
class TaskLimit {
 public:
  // The group, or why this machine gives the test none it can write to (for a skip).
  [[nodiscard]] static std::expected<TaskLimit, std::string> make();
  TaskLimit(TaskLimit&& other) noexcept;
  TaskLimit& operator=(TaskLimit&&) = delete;
  ~TaskLimit();

  // Moves the process, with all its threads, into the group.
  void add(pid_t pid) const;
  // At most `tasks` in the group from now on; nothing lifts the limit. A limit below what
  // the group holds already stops nothing that runs and refuses every new task.
  void limit_to(std::optional<std::size_t> tasks) const;
  // The tasks in the group now.
  [[nodiscard]] std::size_t current() const;

 private:
  TaskLimit(std::filesystem::path group, std::filesystem::path top) : group_(std::move(group)), top_(std::move(top)) {}
  std::filesystem::path group_;  // empty once moved from
  std::filesystem::path top_;    // the hierarchy's top group
};

}  // namespace vantrel::test
