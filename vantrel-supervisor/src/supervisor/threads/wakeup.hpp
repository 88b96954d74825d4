// Wake-ups for the threads that look at shared flags on a cadence (the supervisor, the
// process monitor's helpers, the runner's watchers, the foreground drive loop). Their
// intervals stay as upper bounds on how long a change can go unnoticed; whoever raises a
// flag rings here too, so a sleeper looks again at once instead of at its next turn.
//
// One bell serves the whole process: flags are raised a handful of times per run, and a
// ring only makes every sleeper look at its own flags again, which costs nothing when
// they are not its flags.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace vantrel::supervisor {

// Wakes every thread in wait_for_wakeup so it asks its condition again.
void ring_wakeup();

// flag = true, then ring_wakeup().
void raise_and_ring(std::atomic<bool>& flag);

// Sleeps until `done` answers true or `deadline` passes, whichever comes first; `done`
// is asked at once and after every ring. True when `done` answered true. `done` runs
// with the bell's lock held: it must be quick (look at flags), and must never ring.
[[nodiscard]] bool wait_for_wakeup(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

}  // namespace vantrel::supervisor
