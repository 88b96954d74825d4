// Following restic's retries during one run: how long the repository has not been reached
// while restic needs it, what the person is told of each retry, and when the run gives up
// on the repository instead of waiting the 15 minutes restic would go on trying.
//
// The repository counts as reached only by what it alone can do, whatever lies between it
// and restic (a proxy or a tunnel acknowledges any byte it is given, and may pass it on at
// a kilobyte a second):
// - restic says that a request it tried again has gone through;
// - its answers come: what its server sends on restic's connections, sealed by TLS, which
//   nothing between can make up (the answers to requests, and what restic downloads);
// - it takes restic's bytes at the pace of the path: bytes acknowledged while more of them
//   waited for it, at one look and the next (connection_traffic.hpp);
// - while restic waits to try again after a connection failure, its server answers a
//   probe.
// Its answers and the bytes it takes count together, as reached at `useful_bytes_per_second`
// over the last `traffic_window`; less is a repository that takes next to nothing. A
// repository that answers every connection a byte at a time thus moves bytes on each new
// try, and never serves one.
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
//   is there but does not take the request, so only what reaches it after that latest
//   failure counts (its new try is under way); once the new try fails too, the limit runs
//   from the first failure again.
// restic notices a request that stopped moving only minutes later, if at all (an upload a
// proxy has taken whole, a reply that comes a byte at a time), so the run also gives up once
// restic has waited on its repository for the limit, and at least twice the window, without
// the repository being reached: the time restic holds a connection to it while nothing of
// its own moves on (no more files or bytes done, no line of its own work). Its own work sets
// that time back to nothing; time without a connection (a pause before a retry, which the
// requests' own limits cover) neither counts nor sets it back.
//
// Bytes that something nearer than the repository took at once (a proxy, a tunnel, a socket
// buffer acknowledges what it has not passed on) may still be on their way to it: the far
// end is not seen. So the wait counts only the time in which everything taken and not
// confirmed yet would have passed at `useful_bytes_per_second`, the least a backup is
// allowed, and not while the nearer end goes on taking at that rate (together with what the
// path carried at its own pace, over the window): a wait is judged too slow only once the
// bytes taken could not have reached the repository at that rate, and the run's requests
// that failed for want of a connection count their limit from then too. No more is waited
// for than may be unconfirmed: once restic sends more after the repository's answer, what
// it sent before is taken for read (connection_traffic.hpp), so a fall of the link after a
// fast phase costs the wait only what was still on its way then, never what already
// arrived. The person is told of that wait only once it holds a run that would otherwise
// have given up.
// Such a run is told too slow, with what went out towards the repository in the wait (and
// was not confirmed or sent again) and what came back in that time, when the repository's
// server had answered restic in the run; unreached otherwise: bytes before the repository's
// first answer (a proxy's own reply to CONNECT) are not the repository. While the repository
// answers a request restic tries again with an error, that answer is what the run is told.
// The wait it names was long enough for what it names to have passed at the rate: it lasts
// until it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/restic/repository/retry.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

// `useful_bytes_per_second` (runner.hpp) is the rate at which restic's traffic counts as
// reaching the repository.

// The time over which that rate is taken: a quarter of `limit`, within 2 to 30 seconds. It
// bridges the pauses of a slow link and the bursts a trickle grants, and a reply that comes
// a byte a second leaves no part of it empty.
[[nodiscard]] std::chrono::milliseconds traffic_window(std::chrono::milliseconds limit);

// The longest a run with the limit `limit` goes on once its repository is no longer reached
// and restic's own work no longer moves, before it gives up: what reached the repository
// before stays in the window that long, and the wait after it lasts the limit, and at least
// two windows.
[[nodiscard]] std::chrono::milliseconds unreached_give_up_bound(std::chrono::milliseconds limit);

// The time a run gives up by is told again only once it has moved by this much: restic's
// traffic would move it at every look. The run may give up that much after the time told.
inline constexpr std::chrono::seconds told_give_up_step{1};

class ResticRetryWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `repository` as restic is given it; `limit` is how long the repository may go unreached.
  // Without `give_up_on_waits`, only requests restic tries again are given up on. `rate` is
  // the least a repository must take, in bytes a second.
  ResticRetryWatch(std::string_view repository, std::chrono::milliseconds limit, bool give_up_on_waits = true,
                   std::uint64_t rate = useful_bytes_per_second);

  // What to tell of one line of restic's error stream, seen at `now`: a retry (with its
  // sentence), or a request through again after retries (an empty sentence). Nothing for any
  // other line, and for every line once the run has given up: what restic says while it
  // ends is news to nobody.
  [[nodiscard]] std::optional<ResticRetryNotice> see(std::string_view line, Clock::time_point now);

  // The repository was reached at a useful rate over the window up to `now`. A notice
  // (with an empty sentence) when that moves the time the run would give up by a second or
  // more from the one told last.
  [[nodiscard]] std::optional<ResticRetryNotice> reached_by_traffic(Clock::time_point now);
  // At every look, before what follows: a nearer end took `taken` bytes of restic's at once
  // since the last look, which may still be on their way to the repository, whatever
  // restic does meanwhile. `unconfirmed`, when known, is the most of the bytes taken so far
  // that may still be on their way (`TrafficMoved::unconfirmed`): no more is waited for.
  void took(Clock::time_point now, std::uint64_t taken, std::optional<std::uint64_t> unconfirmed = std::nullopt);
  // restic waited on its repository at `now` (it held a connection to it, and nothing of its
  // own moved on), and less than a useful rate reached it over the window: since the last
  // look, `paced` bytes went out at the pace of the path and `came` came back. Notices as
  // above, and once in a run, with a sentence, that the backup waits for bytes that may
  // still be on their way, once it has waited that long on a repository that took less than
  // the rate.
  [[nodiscard]] std::optional<ResticRetryNotice> slow_traffic(Clock::time_point now, std::uint64_t paced,
                                                              std::uint64_t came = 0);
  // restic's own work moved on: it is not waiting on its repository. Notices as above.
  [[nodiscard]] std::optional<ResticRetryNotice> restic_worked();
  // restic held no connection to its repository: the time until the next wait is not
  // counted. Notices as above.
  [[nodiscard]] std::optional<ResticRetryNotice> not_waiting();
  // The repository's server has answered restic in this run: a wait on it that ends the
  // run is told as a repository too slow, not one out of reach.
  void repository_answered() { answered_ = true; }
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
  // True when the run gave up on a request whose latest try found no connection to the
  // repository: nothing else gets there either for now.
  [[nodiscard]] bool gave_up_unconnected() const { return gave_up_unconnected_; }

 private:
  struct FailingRequest {
    ResticRetry latest;                // its latest failure
    Clock::time_point since;           // its first failure
    Clock::time_point latest_failure;  // when `latest` came
  };

  // Where the request's limit runs from.
  [[nodiscard]] Clock::time_point unreached_since(const FailingRequest& request) const;
  // How long restic has waited on its repository, up to `now`, not counting the time the
  // bytes taken would need to pass at the rate.
  [[nodiscard]] Clock::duration slow_waited(Clock::time_point now) const;
  // The time `bytes` need to pass at the rate.
  [[nodiscard]] Clock::duration passing_time(std::uint64_t bytes) const;
  void forget_slow_wait();
  // When the run gives up if nothing reaches the repository from now on; nothing while no
  // request fails.
  [[nodiscard]] std::optional<Clock::time_point> gives_up_at() const;
  [[nodiscard]] ResticRetryNotice notice(std::string sentence);
  [[nodiscard]] std::optional<ResticRetryNotice> notice_if_moved();
  // Takes bytes off what may be on its way: the repository answered for them, or restic
  // sends them again.
  void take_off_transit(std::uint64_t bytes);
  // What went out towards the repository or came back at `now`, for the window.
  void note_pace(Clock::time_point now, std::uint64_t bytes);
  // Whether what went out or came back over the window reached the rate.
  [[nodiscard]] bool keeps_pace() const;

  // What went out towards the repository or came back at one look.
  struct PaceLook {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };

  std::string host_;
  std::uint64_t rate_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds slow_limit_;  // the limit, and at least twice the window
  bool give_up_on_waits_;
  // restic tries a handful of requests at once; a run that has this many failing has long
  // lost its repository, and the ones already followed bound the wait.
  static constexpr std::size_t kFollowedRequests = 256;
  std::vector<FailingRequest> failing_;
  std::optional<Clock::time_point> traffic_at_;  // restic's connections last moved bytes
  std::optional<Clock::time_point> probe_at_;    // the server last answered a probe
  // Whether restic is in a wait on a repository that took less than a useful rate; how long
  // it has waited so (the time the bytes taken would need to pass, and the time the nearer
  // end took at the rate, not counted), how long that wait has lasted, and of it how long
  // the nearer end took less than the rate; what went out towards the repository in that
  // time (what was on its way when it began among it, and what was confirmed or sent again
  // taken off) and what came back; the bytes taken (in the wait or before it) that could
  // still be on their way at the rate; the look that counted last while restic still waits
  // (none while it holds no connection), and whether the nearer end took at the rate then;
  // and whether the wait has lasted a window (before, it is no more than one small exchange
  // still in the window, and not told).
  bool waiting_ = false;
  Clock::duration slow_waited_{};
  Clock::duration slow_spent_{};
  Clock::duration slow_unpaced_{};
  std::uint64_t wait_sent_ = 0;
  std::uint64_t slow_came_ = 0;
  std::uint64_t in_transit_ = 0;
  std::optional<Clock::time_point> slow_look_;
  bool slow_keeps_pace_ = false;
  bool slow_told_ = false;
  // The looks within the window, oldest first.
  std::deque<PaceLook> pace_;
  // The last look that counted what a nearer end took, and for how long before it nothing
  // taken was still on its way; until when the bytes taken since the last retry could still
  // be on their way, and when the last of them were taken; whether the wait for bytes on
  // their way has been told.
  std::optional<Clock::time_point> transit_look_;
  Clock::duration nothing_on_the_way_{};
  std::optional<Clock::time_point> transit_until_;
  std::optional<Clock::time_point> transit_taken_at_;
  bool transit_told_ = false;
  std::optional<Clock::time_point> told_gives_up_at_;
  std::optional<std::string> gave_up_;
  bool gave_up_unconnected_ = false;
  bool answered_ = false;
};

}  // namespace vantrel::supervisor::restic
