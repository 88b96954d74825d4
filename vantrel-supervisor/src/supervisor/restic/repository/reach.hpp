// What tells a run whether its restic gets through to the repository (restic/retry_watch.hpp has
// the rule): what the repository sends on restic's connections and what it takes of theirs
// at the pace of the path, at a useful rate or less while restic waits on it; restic's own
// work moving on, which is no wait; and, while restic waits out its pause after a
// connection failure, the repository's server answering a probe. Looked at from the run's
// own loop: often while restic retries, once a second otherwise, as a look walks restic's
// descriptors and the kernel's TCP connections.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/restic/connection_traffic.hpp"
#include "supervisor/restic/repository/probe.hpp"
#include "supervisor/restic/retry_watch.hpp"

namespace vantrel::supervisor::restic {

class RepositoryReach {
 public:
  using Clock = std::chrono::steady_clock;

  // How often restic's connections are looked at while it retries, and otherwise.
  static constexpr auto retrying_look_interval = std::chrono::milliseconds(250);
  static constexpr auto quiet_look_interval = std::chrono::seconds(1);

  // `restic` is the pid of the restic process, not yet collected while this is used;
  // `limit` is how long the run lets the repository go unreached.
  // `rate` is the least the repository must take, in bytes a second.
  RepositoryReach(std::string_view repository, pid_t restic, std::chrono::milliseconds limit,
                  std::uint64_t rate = useful_bytes_per_second);

  // restic has just announced a retry with `line`: what its connections moved before is
  // not counted (a request that failed again may have moved it), and the server the line
  // names, if any, is where a probe goes.
  void retry_announced(std::string_view line);

  // restic's own work has moved on since the last look (more files or bytes done, a line
  // of its own): it was not waiting on its repository.
  void restic_worked() { worked_ = true; }

  // Looks, when a look is due, and tells `watch` what reached the repository. A notice
  // for the caller when the watch has one.
  [[nodiscard]] std::optional<ResticRetryNotice> look(ResticRetryWatch& watch, Clock::time_point now);

  // True once the repository's server has answered restic on a connection in this run, more
  // than a first reply: restic may hold a lock there.
  [[nodiscard]] bool answered() const { return traffic_.answered_again(); }

 private:
  // What one look found moved, for the window the rate is taken over.
  struct Moved {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };

  std::string server_name_;
  std::chrono::milliseconds probe_interval_;
  std::chrono::milliseconds window_;
  std::uint64_t rate_;
  ConnectionTraffic traffic_;
  std::deque<Moved> moved_;               // the looks within the window, oldest first
  std::optional<TcpFarEnd> retried_at_;   // the server restic's latest retry named
  std::optional<RepositoryProbe> probe_;  // made when first needed
  std::optional<Clock::time_point> looked_at_;
  bool worked_ = false;
};

}  // namespace vantrel::supervisor::restic
