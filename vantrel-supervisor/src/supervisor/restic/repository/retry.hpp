// restic's own lines about a repository request that failed and will be tried again, and
// the sentences a person reads about them. restic tries a failing request again for 15
// minutes before it gives up; these lines are all that tells why it is silent meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor::restic {

// "Stat(<config/>) returned error, retrying after 2.66841284s: Head "https://…/config":
// dial tcp: lookup backups.example: no such host", read.
struct ResticRetry {
  std::string operation;            // "Stat(<config/>)"
  std::chrono::milliseconds delay;  // until restic's next try
  std::string error;                // restic's whole error text
  // The words a person reads of the error: a connection failure as Go names it ("no such
  // host", "connection refused"), else the error's last part ("503 Service Unavailable").
  std::string reason;
  // True when restic got no answer from the repository at all: the connection failed.
  bool unreachable = false;
  // True when the request went out and the connection ended or ran out of time before an
  // answer came ("EOF", "timeout awaiting response headers"): what restic sent on it proves
  // nothing of a server that reads requests and never answers them.
  bool unanswered = false;
};

// The retry a line of restic announces; nothing for every other line.
[[nodiscard]] std::optional<ResticRetry> parse_restic_retry(std::string_view line);

// True for restic's line that a request went through after it had been tried again:
// "Stat(<config/>) operation successful after 3 retries".
[[nodiscard]] bool restic_retry_succeeded(std::string_view line);
// The request such a line names ("Stat(<config/>)"), as its retries name it too; nothing for
// every other line.
[[nodiscard]] std::optional<std::string_view> restic_retry_succeeded_operation(std::string_view line);

// The host (with its port, when the address names one) of a repository address
// "rest:https://user:password@host:port/path", without the credentials. Empty when the
// address names none.
[[nodiscard]] std::string restic_repository_host(std::string_view repository);

// "The backup storage at backups.example cannot be reached yet: no such host; trying again
// in 3 s."
[[nodiscard]] std::string restic_retry_sentence(std::string_view host, const ResticRetry& retry);

// What a run that gave up on the repository after `waited` says.
[[nodiscard]] std::string restic_gave_up_sentence(std::string_view host, const ResticRetry& last,
                                                  std::chrono::milliseconds waited);

// What a run that gave up on a repository restic waited on for `waited` says: too slow, with
// the `sent` bytes that went out towards it (long enough ago to have reached it at `rate`
// bytes a second), or the `came` it answered when none did; or, when it never `answered`
// restic in the run, not reached.
[[nodiscard]] std::string restic_slow_sentence(std::string_view host, std::uint64_t sent, std::uint64_t came,
                                               std::chrono::milliseconds waited, bool answered,
                                               std::uint64_t rate = 10'000);

// What a run says while it waits for `sent` bytes that went out towards the repository and
// may still be on their way, at `rate` bytes a second or more.
[[nodiscard]] std::string restic_transit_sentence(std::string_view host, std::uint64_t sent, std::uint64_t rate);

// What a run that gave up says when restic may have left its lock in the repository.
[[nodiscard]] std::string restic_lock_left_sentence(std::string_view host);

// True for the sentences above: texts written for people, to be shown as they are.
[[nodiscard]] bool restic_retry_text(std::string_view text);

}  // namespace vantrel::supervisor::restic
