// Following restic's retries during one run: since when no request of it has got through to
// the repository, what the person is told of each retry, and when the run gives up on the
// repository instead of waiting the 15 minutes restic would go on trying.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/restic/repository_retry.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

class ResticRetryWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `repository` as restic is given it; `limit` is how long restic may fail in a row.
  ResticRetryWatch(std::string_view repository, std::chrono::milliseconds limit);

  // What to tell of one line of restic's error stream, seen at `now`: a retry, or a request
  // through again after retries. Nothing for any other line, and for every line once the
  // run has given up: what restic says while it ends is news to nobody.
  [[nodiscard]] std::optional<ResticRetryNotice> see(std::string_view line, Clock::time_point now);

  // True once, when restic has failed for the whole limit: the run is to end restic.
  [[nodiscard]] bool give_up_now(Clock::time_point now);

  // The sentence of why the run gave up, once it has.
  [[nodiscard]] const std::optional<std::string>& gave_up() const { return gave_up_; }

 private:
  std::string host_;
  std::chrono::milliseconds limit_;
  std::optional<Clock::time_point> failing_since_;
  std::optional<ResticRetry> last_;
  std::optional<std::string> gave_up_;
};

}  // namespace vantrel::supervisor::restic
