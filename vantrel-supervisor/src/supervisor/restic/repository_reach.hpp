// What tells a run whether its restic gets through to the repository: restic's own
// connections moving bytes at a useful rate or waiting on it, and, while restic waits out
// its pause after a connection failure, the repository's server answering a probe.
// Looked at from the run's own loop: often while restic retries, once a second otherwise,
// as a look walks restic's descriptors and the kernel's TCP connections.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/restic/connection_traffic.hpp"
#include "supervisor/restic/repository_probe.hpp"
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
  RepositoryReach(std::string_view repository, pid_t restic, std::chrono::milliseconds limit);

  // restic has just announced a retry with `line`: what its connections moved before is
  // not counted (a request that failed again may have moved it), and the server the line
  // names, if any, is where a probe goes.
  void retry_announced(std::string_view line);

  // Looks, when a look is due, and tells `watch` what reached the repository. A notice
  // for the caller when the watch has one.
  [[nodiscard]] std::optional<ResticRetryNotice> look(ResticRetryWatch& watch, Clock::time_point now);

 private:
  // What one look found moved, for the window the rate is taken over.
  struct Moved {
    Clock::time_point at;
    std::uint64_t bytes = 0;
    bool received = false;
  };

  std::string server_name_;
  std::chrono::milliseconds probe_interval_;
  std::chrono::milliseconds window_;
  ConnectionTraffic traffic_;
  std::deque<Moved> moved_;               // the looks within the window, oldest first
  std::optional<TcpFarEnd> retried_at_;   // the server restic's latest retry named
  std::optional<RepositoryProbe> probe_;  // made when first needed
  std::optional<Clock::time_point> looked_at_;
};

}  // namespace vantrel::supervisor::restic
