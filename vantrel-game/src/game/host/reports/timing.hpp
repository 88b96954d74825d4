// The waits of the host's report and backup threads, kept in one record so that tests
// can shorten them. The program never changes them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::game::host_reports {

struct ReportTiming {
  // The pause after the first, second, … failure of a report; the last one repeats.
  std::array<std::chrono::milliseconds, 5> retry_delays{std::chrono::seconds(5), std::chrono::seconds(10),
                                                        std::chrono::seconds(20), std::chrono::seconds(30),
                                                        std::chrono::seconds(60)};
  // How often a wait for a backup to end looks again.
  std::chrono::milliseconds backup_finished_poll{50};
  // The pause before restic tries again with repository credentials not active yet.
  std::chrono::milliseconds credential_wait{2500};
  // How long the answer to a backup asked for now waits for its checks (the repository's
  // newest snapshot, the service's lease) before the backup is answered as started and
  // the checks go on behind it.
  std::chrono::milliseconds backup_answer_wait{5000};
};

// The timing in force (a copy).
[[nodiscard]] ReportTiming report_timing();
// Replaces it. For tests.
void set_report_timing(ReportTiming timing);

// The pause after `failures` earlier failures (0 for the first).
[[nodiscard]] std::chrono::milliseconds report_retry_delay(std::uint64_t failures);

// How long a backup or restore lets restic go on failing to reach the server's repository
// before it gives up with a sentence that says why: `VANTREL_HOST_BACKUP_RETRY_SECS` when
// it is a number (at most the default), else 120 s. restic by itself would go on for 15
// minutes, while the person is told nothing and the host cannot exit.
[[nodiscard]] std::chrono::milliseconds repository_retry_limit();
[[nodiscard]] std::chrono::milliseconds repository_retry_limit_from(const std::optional<std::string>& text);

}  // namespace vantrel::game::host_reports
