#include "supervisor/restic/retry_watch.hpp"

#include <utility>

namespace vantrel::supervisor::restic {

ResticRetryWatch::ResticRetryWatch(std::string_view repository, std::chrono::milliseconds limit)
    : host_(restic_repository_host(repository)), limit_(limit) {}

std::optional<ResticRetryNotice> ResticRetryWatch::see(std::string_view line, Clock::time_point now) {
  if (gave_up_) return std::nullopt;
  if (auto retry = parse_restic_retry(line)) {
    if (!failing_since_) failing_since_ = now;
    ResticRetryNotice notice{restic_retry_sentence(host_, *retry), *failing_since_ + limit_};
    last_ = std::move(*retry);
    return notice;
  }
  if (failing_since_ && restic_retry_succeeded(line)) {
    failing_since_.reset();
    return ResticRetryNotice{};
  }
  return std::nullopt;
}

bool ResticRetryWatch::give_up_now(Clock::time_point now) {
  if (gave_up_ || !failing_since_ || now - *failing_since_ < limit_) return false;
  gave_up_ = restic_gave_up_sentence(host_, *last_, limit_);
  return true;
}

}  // namespace vantrel::supervisor::restic
