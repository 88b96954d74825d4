// Locks that an earlier restic run of this computer left in the repository (the host
// daemon was killed, the computer lost power) would otherwise refuse every later backup.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

// True when the failed run's output says that the repository is already locked by a
// numbered restic process on `host_name` (compared without regard to ASCII letter case;
// an empty host name never matches).
[[nodiscard]] bool restic_locked_by_this_host(const ResticOutput& failed, std::string_view host_name);

// True when the text (a failed run's output, or a message made of it) says that restic
// found the repository locked by another run, of this computer or another: the repository
// is busy, whatever else went wrong.
[[nodiscard]] bool restic_output_says_locked(std::string_view text);

// Whether the process `pid` of this computer still runs restic: a process id that no
// process has, or that the system has given to another program since, does not. A process
// whose program cannot be looked at counts as running. `program` is the configured restic.
[[nodiscard]] bool restic_lock_holder_running(std::string_view pid, std::string_view program);

// When the failed run was refused for a lock of this computer whose restic process no
// longer runs, writes a line saying so to the backup log (tagged with `log_tag`, the server
// id) and runs restic's `unlock`. True when `unlock` ran, whatever its exit code: the
// caller then runs its command once more. Plain `unlock` removes only the locks restic
// itself judges stale (a dead process of this host, or an old lock), never the live lock
// of another run or another computer sharing the repository. False when the failure is no
// lock of this computer, or the lock of a restic of this computer that still runs (the
// repository is busy, not stale). Error: restic could not be run.
[[nodiscard]] std::expected<bool, std::string> clear_stale_restic_lock(const ResticConfig& config,
                                                                       const ResticOutput& failed,
                                                                       std::string_view log_tag,
                                                                       const ResticCancelled& cancelled);

}  // namespace vantrel::supervisor::restic
