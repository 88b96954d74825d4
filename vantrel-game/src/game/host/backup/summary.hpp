// What restic tells of a backup run: the summary line of `restic backup --json`, its
// progress as a whole percent, and how it exited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::game::host_reports {

struct BackupSummary {
  std::optional<std::string> snapshot_id;
  std::uint64_t data_added = 0;
  std::uint64_t total_bytes_processed = 0;
  double total_duration = 0.0;
};

// The first "summary" object of `restic backup --json`'s standard output.
[[nodiscard]] std::optional<BackupSummary> read_backup_summary(const std::string& stdout_text);

// A fraction of restic's progress as a whole percent, rounded down; 0 for a fraction that
// is not a number.
[[nodiscard]] std::int64_t backup_whole_percent(double fraction);

// "exit N", or "exit unknown" when restic did not exit with a code.
[[nodiscard]] std::string describe_exit_status(std::optional<std::int32_t> code);

}  // namespace vantrel::game::host_reports
