// The values one server run shares between its job thread, the network watcher, the watch
// loop and the console callback: its flags, the last console lines, the listeners the
// watcher saw and the one error the run will report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "game/runner/console_lines.hpp"
#include "game/runner/network/network_watch.hpp"
#include "game/runner/runner_error.hpp"
#include "supervisor/process_engine/stop_run.hpp"

namespace vantrel::game::runner {

// The endpoints on which the owned process tree listens, as of the watcher's last sample.
struct Listeners {
  std::mutex lock;  // guards endpoints; the watcher replaces them whole
  std::vector<ListenerEndpoint> endpoints;
  // Counts the replacements, for a waiter that wants to know that there is news.
  std::atomic<std::uint64_t> updates{0};
};

// The error a run reports at its end, when a watcher or the run itself stored one.
struct RunErrorSlot {
  std::mutex lock;  // guards error; held by the run while it sends the error
  std::optional<RunnerError> error;
};

// Made fresh for every run; every flag starts lowered and every list empty. Flags are read
// and raised without locks.
struct RunFlags {
  // The console (or the extension) says the game is ready.
  supervisor::SharedFlag ready_signal = supervisor::make_shared_flag();
  // The server process has ended and the run is closing; ends the watchers.
  supervisor::SharedFlag run_over = supervisor::make_shared_flag();
  // `server-started` has been sent.
  supervisor::SharedFlag started = supervisor::make_shared_flag();
  // The tree could not be inspected or stopped, or it opened a port it must not open.
  supervisor::SharedFlag network_failed = supervisor::make_shared_flag();
  // The game did not start in time; the watcher raised the stop flag for it.
  supervisor::SharedFlag ready_timed_out = supervisor::make_shared_flag();
  std::shared_ptr<RecentLines> recent_lines = std::make_shared<RecentLines>();
  std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();
  std::shared_ptr<RunErrorSlot> run_error = std::make_shared<RunErrorSlot>();
};

// Replaces the stored error.
void store_run_error(RunErrorSlot& slot, RunnerError error);

}  // namespace vantrel::game::runner
