// When a process started, by the wall clock, and whether it has ended: what a process id
// written down earlier is checked against, since the system gives ids out again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace vantrel::supervisor {

struct ProcessStart {
  std::chrono::system_clock::time_point started;  // to within a clock tick and a second
  bool ended = false;                             // it has ended and waits for its parent to collect it
};

// None when the system shows no process with this id (none exists, or it is hidden from
// this one).
[[nodiscard]] std::optional<ProcessStart> read_process_start(pid_t pid);

}  // namespace vantrel::supervisor
