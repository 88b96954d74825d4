// Following restic's retries during one run: how long the repository has not been reached
// while restic needs it, what the person is told of each retry, and when the run gives up
// on the repository instead of waiting the 15 minutes restic would go on trying.
//
// The repository counts as reached when a request gets through (restic says so of one it
// tried again), when restic's own connections move bytes at a useful rate (what the
// repository acknowledged of restic's and what it sent, on connections where it has said
// something: at least `useful_bytes_per_second` over the last `traffic_window`), or, while
// restic waits to try again after a connection failure, when the repository's server
// answers a probe. A repository that delivers less is not reached: a server that answers
// every connection a byte at a time moves bytes on each new try, and never serves one.
//
// Each request restic tries again ("Save(<data/0a1b…>)") is followed on its own, from its
// first failure until restic says it went through. The run gives up once one request has
// gone the limit without the repository being reached:
// - a request whose latest try failed for want of a connection (refused, reset, no such
//   host, timed out): the limit runs from its first failure or from the last time the
//   repository was reached, whichever is later. A reset in the middle of a slow upload thus
//   costs nothing while the retried upload moves; a probe's answer counts only until
//   restic's next try fails again, so that a probe that gets through where restic cannot
//   holds nothing for long;
// - one whose latest try was answered with an error (503, 403, a certificate restic
//   refuses), or sent and left without an answer (EOF, no answer in time): the repository
//   is there but does not take the request, so only bytes restic gets through after that
//   latest failure count (its new try is under way); once the new try fails too, the limit
//   runs from the first failure again. The bytes a server takes and never answers thus
//   keep no run going once restic has seen the try fail.
// restic notices a connection that stopped moving only minutes later, if at all (a reply
// that comes a byte at a time keeps its request alive), so the run also gives up when
// restic has been waiting on its repository (bytes of its own not taken, or the
// repository's still coming in) for the limit, and at least twice the window, without the
// repository moving bytes at a useful rate. A connection that waits on nothing (restic
// reading the world, or the repository working on a request) is no sign either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/restic/repository_retry.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

// The rate at which restic's traffic counts as reaching the repository, in bytes a second.
// Below it a world of a few hundred megabytes takes days; the slowest link backups are
// known to complete over (150 kB/s) moves fifteen times as much; and a server that answers
// a byte a second still lets restic's uploads through at about a kilobyte a second (each
// of HTTP/2's small window updates that trickles in grants a burst of them).
inline constexpr std::uint64_t useful_bytes_per_second = 10'000;

// The time over which that rate is taken: a quarter of `limit`, within 2 to 30 seconds. It
// bridges the pauses of a slow link and the bursts a trickle grants, and a reply that comes
// a byte a second leaves no part of it empty.
[[nodiscard]] std::chrono::milliseconds traffic_window(std::chrono::milliseconds limit);

class ResticRetryWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `repository` as restic is given it; `limit` is how long the repository may go unreached.
  ResticRetryWatch(std::string_view repository, std::chrono::milliseconds limit);

  // What to tell of one line of restic's error stream, seen at `now`: a retry (with its
  // sentence), or a request through again after retries (an empty sentence). Nothing for any
  // other line, and for every line once the run has given up: what restic says while it
  // ends is news to nobody.
  [[nodiscard]] std::optional<ResticRetryNotice> see(std::string_view line, Clock::time_point now);

  // restic's own connections moved bytes at a useful rate over the window up to `now`. A
  // notice (with an empty sentence) when that moves the time the run would give up by a
  // second or more from the one told last.
  [[nodiscard]] std::optional<ResticRetryNotice> reached_by_traffic(Clock::time_point now);
  // restic waited on its repository at `now`, and its connections moved less than a useful
  // rate over the window, `bytes` of it since the last look. Notices as above.
  [[nodiscard]] std::optional<ResticRetryNotice> slow_traffic(Clock::time_point now, std::uint64_t bytes);
  // restic waited on nothing of its repository's. Notices as above.
  [[nodiscard]] std::optional<ResticRetryNotice> no_traffic();
  // The repository's server answered a probe at `now`; notices as above.
  [[nodiscard]] std::optional<ResticRetryNotice> reached_by_probe(Clock::time_point now);

  // True while restic is trying a request again.
  [[nodiscard]] bool failing() const { return !failing_.empty() && !gave_up_; }
  // True while the latest try of such a request failed for want of a connection: what a
  // probe of the repository's server can tell about before restic tries again.
  [[nodiscard]] bool connection_failing() const;

  // True once, when a request has gone the whole limit without the repository being
  // reached, or restic has waited on it that long (and at least twice the window): the run
  // is to end restic.
  [[nodiscard]] bool give_up_now(Clock::time_point now);

  // The sentence of why the run gave up, once it has.
  [[nodiscard]] const std::optional<std::string>& gave_up() const { return gave_up_; }

 private:
  struct FailingRequest {
    ResticRetry latest;                // its latest failure
    Clock::time_point since;           // its first failure
    Clock::time_point latest_failure;  // when `latest` came
  };

  // Where the request's limit runs from.
  [[nodiscard]] Clock::time_point unreached_since(const FailingRequest& request) const;
  // When the run gives up if nothing reaches the repository from now on; nothing while no
  // request fails.
  [[nodiscard]] std::optional<Clock::time_point> gives_up_at() const;
  [[nodiscard]] ResticRetryNotice notice(std::string sentence);
  [[nodiscard]] std::optional<ResticRetryNotice> notice_if_moved();

  std::string host_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds slow_limit_;  // the limit, and at least twice the window
  // restic tries a handful of requests at once; a run that has this many failing has long
  // lost its repository, and the ones already followed bound the wait.
  static constexpr std::size_t kFollowedRequests = 256;
  std::vector<FailingRequest> failing_;
  std::optional<Clock::time_point> traffic_at_;  // restic's connections last moved bytes
  std::optional<Clock::time_point> probe_at_;    // the server last answered a probe
  // Since when restic has waited on a repository that moves less than a useful rate, what it
  // moved in that time, and whether that has lasted a window (before, it is no more than
  // the bytes of one small exchange still in the window, and not told).
  std::optional<Clock::time_point> slow_since_;
  std::uint64_t slow_bytes_ = 0;
  bool slow_told_ = false;
  std::optional<Clock::time_point> told_gives_up_at_;
  std::optional<std::string> gave_up_;
};

}  // namespace vantrel::supervisor::restic
