// The one place that runs restic for an ordinary command: it refuses repositories that
// are not the product's backup service, gives restic the repository and its password
// through the environment, hands each line of both output streams to the caller while
// the command runs, passes a cancellation on as SIGTERM, gives up on a repository that
// restic keeps failing to reach, and returns both streams and the exit code. A failing
// exit code is an ordinary result for the caller to judge.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/process/child_command.hpp"

namespace vantrel::supervisor::restic {

// What a run tells its caller about restic's tries of a request that failed.
struct ResticRetryNotice {
  // Why restic tries again and when, for the person; empty once restic got through again,
  // and when only `gives_up_at` has moved.
  std::string sentence;
  // When the run gives up on the repository unless it is reached before; nothing while no
  // request is being tried again.
  std::optional<std::chrono::steady_clock::time_point> gives_up_at;
};

using ResticRetryCallback = std::function<void(const ResticRetryNotice& notice)>;

// The rate at which restic's traffic counts as reaching the repository, in bytes a second.
// Below it a world of a few hundred megabytes takes days; the slowest link backups are
// known to complete over (150 kB/s) moves fifteen times as much; and a server that answers
// a byte a second still lets restic's uploads through at about a kilobyte a second (each
// of HTTP/2's small window updates that trickles in grants a burst of them).
inline constexpr std::uint64_t useful_bytes_per_second = 10'000;

inline constexpr std::string_view restic_address_refused = "The backup repository's address is not one Vantrel uses.";

struct ResticConfig {
  std::string program;
  std::string repository;                // RESTIC_REPOSITORY
  std::string password;                  // RESTIC_PASSWORD; never on a command line or in our own output
  std::optional<std::string> cache_dir;  // RESTIC_CACHE_DIR, set only when present
  // This computer's host name (empty when unknown); only the stale-lock rule reads it.
  std::string host_name;
  // How long the repository may go unreached while restic tries a request again before
  // the run gives up on it (restic itself goes on for 15 minutes); 0 gives up at the first
  // retry.
  std::chrono::milliseconds retry_limit = std::chrono::minutes(2);
  // The least the repository must take of what restic sends, in bytes a second, for the run
  // to wait on it (retry_watch.hpp).
  std::uint64_t useful_rate = useful_bytes_per_second;
  // False: the run gives up only on requests restic tries again, and waits on a repository
  // that holds restic's requests as long as restic does (a look that a cancel ends, which
  // must not pass for one that found nothing).
  bool give_up_on_waits = true;
  // How long restic has, once asked to end (given up on, or cancelled), to take its lock out
  // of the repository before it is killed. A cancelled command that takes no lock has none.
  std::chrono::milliseconds end_grace = std::chrono::seconds(10);
  // How long a run that gave up on a repository restic had reached, or that was cancelled
  // and had to kill restic, tries, once restic has ended, to take out the lock restic may
  // have left there (the lock would stop other computers for half an hour); it is killed a
  // second after that.
  std::chrono::milliseconds lock_grace = std::chrono::seconds(10);
  // Told of every retry restic announces, of its getting through after one, of the time
  // the run would give up moving as the repository is reached, and of a lock a given-up
  // run may have left; called on the caller's thread. May be empty.
  ResticRetryCallback on_retry;
};

// What a run keeps of each stream: its last lines, at most `restic_kept_bytes` of them
// and always the last one, each followed by "\n" (a "\r" before the line end is dropped,
// and a last line without one gets it too). Each line is at most `restic_line_limit` bytes;
// the rest of a longer one is read and let go.
inline constexpr std::size_t restic_kept_bytes = 256 * 1024;
inline constexpr std::size_t restic_line_limit = 1024 * 1024;

struct ResticOutput {
  std::string stdout_text;
  std::string stderr_text;
  // Present when restic exited normally; absent when a signal ended it or the wait failed.
  std::optional<std::int32_t> exit_code;
  // The signal that ended restic, when one did.
  std::optional<int> end_signal;

  [[nodiscard]] bool succeeded() const { return exit_code == 0; }
};

// Called with every non-empty line of either stream, in arrival order, on the caller's
// thread.
using ResticLineCallback = std::function<void(std::string_view line)>;
// Asked on the caller's thread after every line and every 100 ms without one, until it
// first answers true.
using ResticCancelled = std::function<bool()>;

// True for an address of the backup service: one that begins "rest:https://" in any
// letter case. `restic_run` runs restic for no other.
[[nodiscard]] bool restic_repository_accepted(std::string_view repository);

// The process for one restic command, not yet started: the arguments as given (no
// shell), the host's own environment plus the repository, the password and the cache
// folder, standard input from the null device, both output streams as pipes.
[[nodiscard]] ChildCommand restic_command(const ResticConfig& config, std::vector<std::string> args);

// Waits for a started restic (or any child) to end: its exit code, or nothing when a
// signal ended it or it could not be waited for.
[[nodiscard]] std::optional<std::int32_t> restic_exit_code(ChildHandle& child);

// Runs one restic command to its end. Lines that are not valid UTF-8 arrive with U+FFFD in
// place of the bad bytes, and both streams are read to their end, so that restic never
// meets a closed pipe. The lines wait for the caller in a queue of a few hundred lines and a
// few megabytes: while it is full, restic's pipes are not read, so a restic that prints
// faster than the caller takes its lines waits for the caller rather than filling memory,
// whatever its lines' length. A cancellation sends SIGTERM once and still waits
// for restic to close its streams and exit, killing it when it has not after `end_grace` (its cleanup may wait on a
// repository that takes nothing), or at once for a command that takes no lock in the repository (`init`, `unlock`,
// and any run with `--no-lock`). When restic has waited on a repository that was not reached for the configuration's
// `retry_limit` (retry_watch.hpp has the rule), the run gives up: restic gets SIGINT, so that it takes its lock out of
// the repository, and SIGKILL when it has not ended after `end_grace`; its lines, the retries among them, still reach
// `on_line`. A run that gave up on a repository restic had reached then runs `unlock` for at most `lock_grace`, and
// tells `on_retry` when the lock may have stayed. A cancelled run that had to kill restic there runs the same `unlock`
// and tells nothing: it ends as cancelled. So a run ends at most `restic_end_allowance` after it gives up or is
// cancelled. Errors: the repository is not one of the backup service's (`restic_address_refused`), restic could not be
// started, or the run gave up on the repository (a sentence that names its host and why, which `restic_retry_text`
// recognises).
[[nodiscard]] std::expected<ResticOutput, std::string> restic_run(const ResticConfig& config,
                                                                  std::vector<std::string> args,
                                                                  const ResticLineCallback& on_line,
                                                                  const ResticCancelled& cancelled);

// How long a run goes on at most once it has given up on its repository or been cancelled:
// restic's `end_grace`, and the taking out of its lock after a give-up or a kill.
[[nodiscard]] std::chrono::milliseconds restic_end_allowance(const ResticConfig& config);

// For runs that cannot be cancelled, and for callers that do not need the lines.
[[nodiscard]] bool restic_never_cancelled();
void restic_ignore_line(std::string_view line);

}  // namespace vantrel::supervisor::restic
