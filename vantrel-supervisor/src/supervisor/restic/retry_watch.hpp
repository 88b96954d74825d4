// Following restic's retries during one run: how long the repository has not been reached
// while restic tries a request again, what the person is told of each retry, and when the
// run gives up on the repository instead of waiting the 15 minutes restic would go on
// trying.
//
// Each request restic tries again ("Save(<data/0a1b…>)") is followed on its own, from its
// first failure until restic says it went through. The repository counts as reached when
// restic's own connections move bytes (on a connection the far end has answered on) or,
// while restic waits to try again after a connection failure, when the repository's server
// answers a probe. The run gives up once one request has gone the limit without that:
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
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/restic/repository_retry.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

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

  // restic's own connections moved bytes by `now`. A notice (with an empty sentence) when
  // that moves the time the run would give up by a second or more from the one told last.
  [[nodiscard]] std::optional<ResticRetryNotice> reached_by_traffic(Clock::time_point now);
  // The repository's server answered a probe at `now`; notices as above.
  [[nodiscard]] std::optional<ResticRetryNotice> reached_by_probe(Clock::time_point now);

  // True while restic is trying a request again.
  [[nodiscard]] bool failing() const { return !failing_.empty() && !gave_up_; }
  // True while the latest try of such a request failed for want of a connection: what a
  // probe of the repository's server can tell about before restic tries again.
  [[nodiscard]] bool connection_failing() const;

  // True once, when a request has gone the whole limit without the repository being
  // reached: the run is to end restic.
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
  // restic tries a handful of requests at once; a run that has this many failing has long
  // lost its repository, and the ones already followed bound the wait.
  static constexpr std::size_t kFollowedRequests = 256;
  std::vector<FailingRequest> failing_;
  std::optional<Clock::time_point> traffic_at_;  // restic's connections last moved bytes
  std::optional<Clock::time_point> probe_at_;    // the server last answered a probe
  std::optional<Clock::time_point> told_gives_up_at_;
  std::optional<std::string> gave_up_;
};

}  // namespace vantrel::supervisor::restic
