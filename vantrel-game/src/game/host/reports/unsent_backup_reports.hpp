// A backup's final state kept on disk until the product's web service has taken it, so
// that a host which exits first (asked to, or killed) does not lose it: the next host
// sends it, unless the service has taken a newer report of that server by then.
//
// Each state is a file of its own in the folder "backup-reports" of the host folder: one
// line of JSON (the server, the device and the state) and a line with its seal under this
// user's record key (supervisor/records/seal.hpp), bound to that folder, so that only a record this
// program wrote there is ever sent. A record is written beside its name, flushed and
// renamed into place, never through a link, and read back only as a regular file of
// bounded size; at most `kMostUnsentBackupReports` are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/state.hpp"

namespace vantrel::game::host_reports {

inline constexpr std::string_view kUnsentBackupReportsFolder = "backup-reports";
// Far more than a state takes: its error text is cut to fit when it is kept.
inline constexpr std::uint64_t kLargestUnsentBackupReport = 64 * 1024;
// The newest are read; older ones beyond these are removed unsent.
inline constexpr std::size_t kMostUnsentBackupReports = 256;

struct UnsentBackupReport {
  std::string server_id;
  std::string device_id;  // the device the state was made on; another one's is never sent
  core::backup::BackupState state;

  friend bool operator==(const UnsentBackupReport&, const UnsentBackupReport&) = default;
};

// Writes the report as a new record in `folder`, made (0700) when missing. Its path, or
// why it could not be kept (naming the folder or the key).
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_unsent_backup_report(
    const std::filesystem::path& folder, const UnsentBackupReport& report);

struct KeptBackupReport {
  std::filesystem::path file;
  UnsentBackupReport report;
};

// The records in `folder`, oldest first. A record that does not carry this program's seal
// for the folder, or does not read, is removed with a line saying so, as are the oldest
// beyond `kMostUnsentBackupReports` and the temporaries of writes cut short; anything
// else in the folder is left alone. With the key unusable for now, nothing is read or
// removed. Only for the host that holds the host folder's lock, before it keeps any.
[[nodiscard]] std::vector<KeptBackupReport> read_unsent_backup_reports(const std::filesystem::path& folder);

}  // namespace vantrel::game::host_reports
