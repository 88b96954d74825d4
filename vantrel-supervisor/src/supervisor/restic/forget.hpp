// Retention: forgetting the snapshots that the server's counts no longer keep, and
// pruning the data only they used; and forgetting one snapshot a backup should not have made.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/retention.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

// `forget --prune`, then --keep-last, --keep-hourly and --keep-daily for each count that
// is present, in that order.
[[nodiscard]] std::vector<std::string> restic_forget_args(const core::backup::Retention& keep);

// Runs `forget` with the server's counts, writing restic's lines to the backup log
// tagged with `log_tag`. A failure caused by a stale lock of this computer is met with
// one `unlock` and one more run, whose result stands. The caller judges the exit code.
// Error: restic could not be run.
[[nodiscard]] std::expected<ResticOutput, std::string> restic_forget(const ResticConfig& config,
                                                                     const core::backup::Retention& keep,
                                                                     std::string_view log_tag,
                                                                     const ResticCancelled& cancelled);

// Runs `forget` for the one snapshot `id`, which only this program's own run can have named:
// its data stays until a later prune. Lines and a stale lock as `restic_forget`. The caller
// judges the exit code. Error: restic could not be run.
[[nodiscard]] std::expected<ResticOutput, std::string> restic_forget_snapshot(const ResticConfig& config,
                                                                              std::string_view id,
                                                                              std::string_view log_tag,
                                                                              const ResticCancelled& cancelled);

}  // namespace vantrel::supervisor::restic
