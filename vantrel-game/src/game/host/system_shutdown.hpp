// Hearing that the computer is shutting down. logind announces a shutdown on the system
// bus and then waits for every program that holds a delay lock; the host takes one at its
// start, so that it can give up its backups with their reason and stop its servers before
// the computer goes down, and gives it back as it ends.
#pragma once

#include <optional>

#include "game/host/message.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

// One thread ("shutdown-watch") on the system bus: it takes logind's delay lock, posts
// `SystemShutdown` to the loop once when logind announces the shutdown, and holds the lock
// until the watch ends. Without a system bus, without logind or without a thread for it, it
// says so once in the log; the host runs on without it.
class SystemShutdownWatch {
 public:
  explicit SystemShutdownWatch(HostSender post);
  SystemShutdownWatch(const SystemShutdownWatch&) = delete;
  SystemShutdownWatch& operator=(const SystemShutdownWatch&) = delete;
  // Ends the thread and waits for it: the lock goes back to logind with it.
  ~SystemShutdownWatch();

 private:
  supervisor::unique_fd wake_;  // closed to end the watch
  std::optional<supervisor::ThreadHandle<void>> thread_;
};

}  // namespace vantrel::game::host
