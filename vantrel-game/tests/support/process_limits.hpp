// Resource limits of real child processes in tests: starting a program with the soft
// limit of open files a desktop session gives, or as a user of its own whose tasks a
// per-user limit counts alone; changing a running process's limits; and reading from
// /proc what it uses.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

#include "supervisor/child_command.hpp"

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

}  // namespace vantrel::test
