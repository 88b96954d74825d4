// The threads of a running process as /proc lists them, for tests that look for a named
// thread or count them while the process under test may start or end threads of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test {

struct ListedThread {
  pid_t tid = 0;
  std::string name;  // as comm shows it: at most 15 bytes

  friend bool operator==(const ListedThread&, const ListedThread&) = default;
};

// The process's threads, in a listing of /proc/PID/task that two reads in a row agree on
// (tried for up to long_wait, then the last read). One read is not enough: the kernel
// walks the thread list by position, so a thread that ends while the folder is read can
// leave out another one that runs on. Empty once the process is gone.
[[nodiscard]] std::vector<ListedThread> listed_threads(pid_t pid);

// Whether a thread of the process is named `name`, in such a listing.
[[nodiscard]] bool has_thread_named(pid_t pid, std::string_view name);

}  // namespace vantrel::test
