// The one place that runs restic for an ordinary command: it refuses repositories that
// are not the product's backup service, gives restic the repository and its password
// through the environment, hands each line of both output streams to the caller while
// the command runs, passes a cancellation on as SIGTERM, and returns both streams and
// the exit code. A failing exit code is an ordinary result for the caller to judge.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/child_command.hpp"

namespace vantrel::supervisor::restic {

struct ResticConfig {
  std::string program;
  std::string repository;                // RESTIC_REPOSITORY
  std::string password;                  // RESTIC_PASSWORD; never on a command line or in our own output
  std::optional<std::string> cache_dir;  // RESTIC_CACHE_DIR, set only when present
  // This computer's host name (empty when unknown); only the stale-lock rule reads it.
  std::string host_name;
};

// Every line restic wrote on each stream, in order, each followed by "\n" (a "\r" before
// the line end is dropped, and a last line without one gets it too).
struct ResticOutput {
  std::string stdout_text;
  std::string stderr_text;
  // Present when restic exited normally; absent when a signal ended it or the wait failed.
  std::optional<std::int32_t> exit_code;

  [[nodiscard]] bool succeeded() const { return exit_code == 0; }
};

// Called with every non-empty line of either stream, in arrival order, on the caller's
// thread.
using ResticLineCallback = std::function<void(std::string_view line)>;
// Asked on the caller's thread after every line and every 100 ms without one, until it
// first answers true.
using ResticCancelled = std::function<bool()>;

// The process for one restic command, not yet started: the arguments as given (no
// shell), the host's own environment plus the repository, the password and the cache
// folder, standard input from the null device, both output streams as pipes.
[[nodiscard]] ChildCommand restic_command(const ResticConfig& config, std::vector<std::string> args);

// Waits for a started restic (or any child) to end: its exit code, or nothing when a
// signal ended it or it could not be waited for.
[[nodiscard]] std::optional<std::int32_t> restic_exit_code(ChildHandle& child);

// Runs one restic command to its end. Lines that are not valid UTF-8 arrive with U+FFFD in
// place of the bad bytes, and both streams are read to their end, so that restic never
// meets a closed pipe. A cancellation sends SIGTERM once and still waits for restic to
// close its streams and exit. Errors: the repository is not one of the backup service's,
// or restic could not be started.
[[nodiscard]] std::expected<ResticOutput, std::string> restic_run(const ResticConfig& config,
                                                                  std::vector<std::string> args,
                                                                  const ResticLineCallback& on_line,
                                                                  const ResticCancelled& cancelled);

// For runs that cannot be cancelled, and for callers that do not need the lines.
[[nodiscard]] bool restic_never_cancelled();
void restic_ignore_line(std::string_view line);

}  // namespace vantrel::supervisor::restic
