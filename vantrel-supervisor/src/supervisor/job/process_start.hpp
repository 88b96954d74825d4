// When a process started, by the wall clock, and whether it has ended: what a process id
// written down earlier is checked against, since the system gives ids out again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantrel::supervisor {

struct ProcessStart {
  std::chrono::system_clock::time_point started;  // to within a clock tick and a second
  bool ended = false;                             // it has ended and waits for its parent to collect it
  // The start in clock ticks after the boot, as the system keeps it: read again, the same
  // process always gives the same number, and a later one given the same id another.
  std::uint64_t ticks = 0;
  // It is on its way out (killed, or exiting): it runs none of its own code any more, and
  // what it held, its locks say, may already be free.
  bool exiting = false;
};

// None when the system shows no process with this id (none exists, or it is hidden from
// this one).
[[nodiscard]] std::optional<ProcessStart> read_process_start(pid_t pid);

}  // namespace vantrel::supervisor
