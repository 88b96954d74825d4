#include "supervisor/restic/retry_watch.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::supervisor::restic {
namespace {

// A failure of the connection itself: what restic sent before it did reach the server.
bool retry_cut_off(const ResticRetry& retry) { return retry.unreachable && !retry.unanswered; }

}  // namespace

std::chrono::milliseconds traffic_window(std::chrono::milliseconds limit) {
  return std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::seconds(2), std::chrono::seconds(30));
}

std::chrono::milliseconds unreached_give_up_bound(std::chrono::milliseconds limit) {
  const auto window = traffic_window(limit);
  return window + std::max(limit, 2 * window);
}

// A small exchange keeps the window slow for as long as its bytes are in it: the wait a
// run gives up after outlasts that by a window.
ResticRetryWatch::ResticRetryWatch(std::string_view repository, std::chrono::milliseconds limit, bool give_up_on_waits,
                                   std::uint64_t rate)
    : host_(restic_repository_host(repository)),
      rate_(std::max<std::uint64_t>(rate, 1)),
      limit_(limit),
      window_(traffic_window(limit)),
      slow_limit_(std::max(limit, 2 * window_)),
      give_up_on_waits_(give_up_on_waits) {}

ResticRetryWatch::Clock::time_point ResticRetryWatch::unreached_since(const FailingRequest& request) const {
  Clock::time_point from = request.since;
  // Bytes of the new try taken and maybe still on their way: the repository may be taking
  // them at the rate, until they would have passed.
  const bool in_transit = transit_until_ && transit_taken_at_ && *transit_taken_at_ > request.latest_failure;
  if (retry_cut_off(request.latest)) {
    if (traffic_at_ && *traffic_at_ > from) from = *traffic_at_;
    // A probe's answer says that restic's next try should get through; once that try has
    // failed too, the answer said nothing.
    if (probe_at_ && *probe_at_ > request.latest_failure && *probe_at_ > from) from = *probe_at_;
  } else if (traffic_at_ && *traffic_at_ > request.latest_failure) {
    from = *traffic_at_;
  }
  if (in_transit && *transit_until_ > from) from = *transit_until_;
  return from;
}

ResticRetryWatch::Clock::duration ResticRetryWatch::passing_time(std::uint64_t bytes) const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
}

ResticRetryWatch::Clock::duration ResticRetryWatch::slow_waited(Clock::time_point now) const {
  // The time since a look that found the nearer end taking at the rate counts only once a
  // look finds it no longer does.
  if (!slow_look_ || now <= *slow_look_ || slow_keeps_pace_) return slow_waited_;
  const auto since = now - *slow_look_;
  const auto passing = passing_time(in_transit_);
  return slow_waited_ + (since > passing ? since - passing : Clock::duration::zero());
}

void ResticRetryWatch::took(Clock::time_point now, std::uint64_t taken, std::optional<std::uint64_t> unconfirmed) {
  nothing_on_the_way_ = Clock::duration::zero();
  if (transit_look_ && now > *transit_look_) {
    const auto since = now - *transit_look_;
    const auto passing = passing_time(in_transit_);
    if (since > passing) {
      nothing_on_the_way_ = since - passing;
      in_transit_ = 0;
    } else {
      const auto passed = static_cast<double>(rate_) * std::chrono::duration<double>(since).count();
      in_transit_ -= std::min<std::uint64_t>(in_transit_, static_cast<std::uint64_t>(passed));
    }
  }
  transit_look_ = now;
  in_transit_ += taken;
  if (waiting_) wait_sent_ += taken;
  // What the repository's answers show it has read is no longer on its way, however slowly it
  // could still have been passing.
  if (unconfirmed && in_transit_ > *unconfirmed) take_off_transit(in_transit_ - *unconfirmed);
  if (taken != 0) transit_taken_at_ = now;
  if (in_transit_ != 0) transit_until_ = now + passing_time(in_transit_);
  note_pace(now, taken);
}

void ResticRetryWatch::take_off_transit(std::uint64_t bytes) {
  bytes = std::min(bytes, in_transit_);
  in_transit_ -= bytes;
  // They reached the repository, or never will: either way the wait does not wait for them.
  if (waiting_) wait_sent_ -= std::min(wait_sent_, bytes);
}

void ResticRetryWatch::note_pace(Clock::time_point now, std::uint64_t bytes) {
  if (!pace_.empty() && pace_.back().at == now) {
    pace_.back().bytes += bytes;
  } else {
    pace_.push_back(PaceLook{now, bytes});
  }
  while (!pace_.empty() && now - pace_.front().at >= window_) pace_.pop_front();
}

bool ResticRetryWatch::keeps_pace() const {
  std::uint64_t bytes = 0;
  for (const auto& look : pace_) bytes += look.bytes;
  return static_cast<double>(bytes) >= static_cast<double>(rate_) * std::chrono::duration<double>(window_).count();
}

void ResticRetryWatch::forget_slow_wait() {
  slow_waited_ = Clock::duration::zero();
  slow_spent_ = Clock::duration::zero();
  slow_unpaced_ = Clock::duration::zero();
  wait_sent_ = 0;
  slow_came_ = 0;
  slow_look_.reset();
  slow_told_ = false;
  slow_keeps_pace_ = false;
  waiting_ = false;
}

std::optional<ResticRetryWatch::Clock::time_point> ResticRetryWatch::gives_up_at() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& request : failing_) {
    const auto at = unreached_since(request) + limit_;
    if (!earliest || at < *earliest) earliest = at;
  }
  // While restic holds no connection, the wait stands still, and has no end of its own. While
  // the nearer end takes at the rate, the wait counts again at most a window after it stops.
  if (give_up_on_waits_ && slow_told_ && slow_look_) {
    const Clock::duration pace_left = slow_keeps_pace_ ? Clock::duration(window_) : Clock::duration::zero();
    const auto at = *slow_look_ + pace_left + passing_time(in_transit_) + (slow_limit_ - slow_waited_);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

ResticRetryNotice ResticRetryWatch::notice(std::string sentence) {
  told_gives_up_at_ = gives_up_at();
  return ResticRetryNotice{std::move(sentence), told_gives_up_at_};
}

std::optional<ResticRetryNotice> ResticRetryWatch::notice_if_moved() {
  const auto at = gives_up_at();
  if (at.has_value() == told_gives_up_at_.has_value() &&
      (!at || (*at - *told_gives_up_at_ < told_give_up_step && *told_gives_up_at_ - *at < told_give_up_step))) {
    return std::nullopt;
  }
  return notice({});
}

std::optional<ResticRetryNotice> ResticRetryWatch::see(std::string_view line, Clock::time_point now) {
  if (gave_up_) return std::nullopt;
  if (auto retry = parse_restic_retry(line)) {
    const std::string sentence = restic_retry_sentence(host_, *retry);
    // restic sends the request again: what was taken of it before is on no one's way now.
    take_off_transit(in_transit_);
    transit_until_.reset();
    transit_taken_at_.reset();
    auto found = std::find_if(failing_.begin(), failing_.end(), [&](const FailingRequest& request) {
      return request.latest.operation == retry->operation;
    });
    if (found != failing_.end()) {
      found->latest = std::move(*retry);
      found->latest_failure = now;
    } else if (failing_.size() < kFollowedRequests) {
      failing_.push_back(FailingRequest{std::move(*retry), now, now});
    }
    return notice(sentence);
  }
  if (const auto operation = restic_retry_succeeded_operation(line)) {
    const auto found = std::find_if(failing_.begin(), failing_.end(), [&](const FailingRequest& request) {
      return request.latest.operation == *operation;
    });
    if (found == failing_.end()) return std::nullopt;
    failing_.erase(found);
    return notice({});
  }
  return std::nullopt;
}

std::optional<ResticRetryNotice> ResticRetryWatch::reached_by_traffic(Clock::time_point now) {
  if (gave_up_) return std::nullopt;
  forget_slow_wait();
  if (!failing_.empty()) traffic_at_ = now;
  return notice_if_moved();
}

std::optional<ResticRetryNotice> ResticRetryWatch::slow_traffic(Clock::time_point now, std::uint64_t paced,
                                                                std::uint64_t came) {
  if (gave_up_) return std::nullopt;
  if (transit_look_ != now) took(now, 0);
  note_pace(now, paced + came);
  // Over the window up to this look, what went out towards the repository (at the pace of
  // the path, or taken at once by a nearer end) and what came back reached the rate: the
  // path moves as fast as a backup needs, though nothing proves yet that its far end has it.
  const bool paced_enough = keeps_pace();
  if (!waiting_) {
    // What was taken before the wait began and may still be on its way is waited for too.
    waiting_ = true;
    wait_sent_ = paced + in_transit_;
  } else {
    wait_sent_ += paced;
  }
  if (slow_look_ && now > *slow_look_) {
    const auto since = now - *slow_look_;
    slow_spent_ += since;
    if (!paced_enough) {
      slow_waited_ += nothing_on_the_way_;
      slow_unpaced_ += since;
    }
  }
  slow_look_ = now;
  slow_keeps_pace_ = paced_enough;
  slow_came_ += came;
  slow_told_ = slow_spent_ >= window_;
  // Told once the wait is one a person should know of: restic has waited on a repository
  // that took less than the rate for as long as would give it up, and the bytes that may
  // still be on their way hold the run a while longer.
  if (give_up_on_waits_ && slow_unpaced_ >= slow_limit_ && passing_time(in_transit_) >= told_give_up_step &&
      !transit_told_) {
    transit_told_ = true;
    return notice(restic_transit_sentence(host_, in_transit_, rate_));
  }
  return notice_if_moved();
}

std::optional<ResticRetryNotice> ResticRetryWatch::restic_worked() {
  if (gave_up_) return std::nullopt;
  forget_slow_wait();
  return notice_if_moved();
}

std::optional<ResticRetryNotice> ResticRetryWatch::not_waiting() {
  if (gave_up_) return std::nullopt;
  // The time up to the last look that saw restic wait was counted there.
  slow_look_.reset();
  return notice_if_moved();
}

std::optional<ResticRetryNotice> ResticRetryWatch::reached_by_probe(Clock::time_point now) {
  if (gave_up_ || failing_.empty()) return std::nullopt;
  probe_at_ = now;
  return notice_if_moved();
}

bool ResticRetryWatch::connection_failing() const {
  if (gave_up_) return false;
  return std::any_of(failing_.begin(), failing_.end(),
                     [](const FailingRequest& request) { return retry_cut_off(request.latest); });
}

bool ResticRetryWatch::give_up_now(Clock::time_point now) {
  if (gave_up_) return false;
  const FailingRequest* given_up = nullptr;
  Clock::time_point earliest{};
  for (const auto& request : failing_) {
    const auto from = unreached_since(request);
    if (now - from < limit_) continue;
    if (given_up == nullptr || from < earliest) {
      given_up = &request;
      earliest = from;
    }
  }
  if (given_up != nullptr) {
    gave_up_ = restic_gave_up_sentence(host_, given_up->latest, limit_);
    gave_up_unconnected_ = given_up->latest.unreachable;
    return true;
  }
  if (!give_up_on_waits_ || !slow_look_ || slow_waited(now) < slow_limit_) return false;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      slow_spent_ + (now > *slow_look_ ? now - *slow_look_ : Clock::duration::zero()));
  // The sentence says that the wait was long enough for what went out in it to have reached
  // the repository at the rate; the wait lasts until it was.
  if (passing_time(wait_sent_) > spent) return false;
  // A server that did answer says more than the failure restic met at last (a connection
  // its own check found stalled behind its bytes); one that never answered is not reached,
  // and restic's own reason for a request it tries again says why best. A request whose
  // latest try the repository answered with an error (a 403, a 503) is no slow repository
  // either: restic waited on the answer it keeps giving, which says why.
  const auto refused = std::find_if(failing_.begin(), failing_.end(),
                                    [](const FailingRequest& request) { return !request.latest.unreachable; });
  if (refused != failing_.end()) {
    gave_up_ = restic_gave_up_sentence(host_, refused->latest, spent);
  } else if (answered_ || failing_.empty()) {
    gave_up_ = restic_slow_sentence(host_, wait_sent_, slow_came_, spent, answered_, rate_);
  } else {
    gave_up_ = restic_gave_up_sentence(host_, failing_.front().latest, spent);
  }
  return true;
}

}  // namespace vantrel::supervisor::restic
