// What the host's reports and backups share: the product API's credentials, this
// device's id, the backups running per server, why the host cancelled one, the
// bookkeeping of server-state reports and the count of report uploads in flight. The
// host makes it once at start-up; every job thread holds shared references to the
// members it needs.
//
// Locks: each member has its own and is held for a copy or an update only. Three pairs are
// ever held together, always in this order: `running_backups` then `cancel_reasons`,
// `running_backups` then `asked_cancels`, and `device_id` then `credentials`. The
// exceptions are a server's sending locks, in `state_report_senders` and in
// `backup_reports`, each held by one of the server's reports for one whole attempt; the
// others are taken inside them, never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "supervisor/minecraft_fetch/api_request.hpp"

namespace vantrel::game::host_reports {

// The product API's base address and the two bearer tokens, copied whole wherever a
// thread needs them.
using ApiCredentials = supervisor::ApiAccess;

// One value and the lock that guards it.
template <class T>
struct Guarded {
  std::mutex lock;  // guards `value`
  T value{};
};

template <class T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

// Raised by whoever wants a backup to stop; only the backup job reads it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One server's backup-state reports. A backup is over for the person at its last event,
// and its report is sent after it, so a newer backup of the server may begin while that
// report is still tried again: each backup takes a turn while it is registered, and a
// report whose turn is older than one the service has taken gives up, so the service never
// hears an older backup's end after a newer one's start.
struct BackupReportLine {
  // Both guarded by the lock of `HostReports::backup_reports`.
  std::uint64_t turns = 0;    // the last turn handed out
  std::uint64_t posting = 0;  // reports of ended backups still being sent
  // Held for one request of the server's backup-state reports, never during a pause;
  // guards `reported`. Timed, so that a wait for it can end on a cancel.
  std::timed_mutex sending;
  std::uint64_t reported = 0;  // the turn of the newest report the service took
  // Guards `kept`; held for a copy or an update only, never during a request.
  std::mutex keeping;
  // The server's final states kept on disk until the service has taken them, each with
  // its turn: a report the service takes removes those of earlier turns, which would only
  // put back an older state.
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> kept;
};

// A place among a server's backup-state reports: a report is sent after those of earlier
// turns that are under way, and not at all once the service took one of a later turn.
struct BackupReportTurn {
  std::shared_ptr<BackupReportLine> line;
  std::uint64_t turn = 0;
};

// The jobs that use a server's backup repository.
enum class RepositoryWork { backup, restore };
using RepositoryGiveUps = std::map<std::pair<RepositoryWork, std::string>, std::chrono::steady_clock::time_point>;

struct HostReports {
  SharedGuarded<std::optional<ApiCredentials>> credentials = std::make_shared<Guarded<std::optional<ApiCredentials>>>();
  SharedGuarded<std::optional<std::string>> device_id = std::make_shared<Guarded<std::optional<std::string>>>();
  // Server id → the cancel flag of the backup running for it.
  SharedGuarded<std::map<std::string, CancelFlag>> running_backups =
      std::make_shared<Guarded<std::map<std::string, CancelFlag>>>();
  // Server id → why the host cancelled its backup.
  SharedGuarded<std::map<std::string, std::string>> cancel_reasons =
      std::make_shared<Guarded<std::map<std::string, std::string>>>();
  // Server id → the generation of the newest server-state report started for it.
  SharedGuarded<std::map<std::string, std::uint64_t>> state_report_generations =
      std::make_shared<Guarded<std::map<std::string, std::uint64_t>>>();
  // Report threads started and not yet finished; the host's exit waits for them.
  std::shared_ptr<std::atomic<std::uint64_t>> jobs_in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The last generation handed out.
  SharedGuarded<std::uint64_t> state_report_counter = std::make_shared<Guarded<std::uint64_t>>();
  // Server id → the lock a server-state report of that server holds from its generation
  // check until its answer: a newer report is sent only once the older one's request has
  // ended, so the older one can never reach the API after it.
  SharedGuarded<std::map<std::string, std::shared_ptr<std::mutex>>> state_report_senders =
      std::make_shared<Guarded<std::map<std::string, std::shared_ptr<std::mutex>>>>();
  // (job, server id) → when that backup or restore gives up on its repository, which restic
  // keeps failing to reach; present only while it fails. What the host says it waits for
  // when it is asked to exit.
  SharedGuarded<RepositoryGiveUps> repository_give_ups = std::make_shared<Guarded<RepositoryGiveUps>>();
  // Server id → the line its backup-state reports are sent in, made at its first.
  SharedGuarded<std::map<std::string, std::shared_ptr<BackupReportLine>>> backup_reports =
      std::make_shared<Guarded<std::map<std::string, std::shared_ptr<BackupReportLine>>>>();
  // The cancel flags that the person raised with `backup-cancel`, while their backups are
  // registered; a flag raised by the host (for a start or a restore of the server) is not
  // among them.
  SharedGuarded<std::set<CancelFlag>> asked_cancels = std::make_shared<Guarded<std::set<CancelFlag>>>();
  // Where a backup's final state waits on disk until the service has taken it, so that it
  // outlives the host ("backup-reports" in the host folder); none where nothing is kept.
  std::optional<std::filesystem::path> unsent_reports_folder;
};

// True while some server has a backup running.
[[nodiscard]] bool report_state_has_jobs(const HostReports& reports);
[[nodiscard]] std::optional<ApiCredentials> current_credentials(const HostReports& reports);
[[nodiscard]] std::optional<std::string> current_device_id(const HostReports& reports);

// A new flag, not raised.
[[nodiscard]] CancelFlag new_cancel_flag();

// Removes the server's backup entry only when it holds this very flag: a newer backup of
// the server keeps its entry.
void mark_job_finished(const HostReports& reports, const std::string& server_id, const CancelFlag& cancel);

// Raises the cancel flag of the server's running backup, if it has one.
void cancel_backup(const HostReports& reports, const std::string& server_id);
// The same for the person's own `backup-cancel`, which the backup then tells as a cancel.
void cancel_backup_asked(const HostReports& reports, const std::string& server_id);
// Whether the person raised this flag (`cancel_backup_asked`), rather than the host.
[[nodiscard]] bool backup_cancel_asked(const HostReports& reports, const CancelFlag& cancel);

// Raises every flag not raised yet and records `reason` for its server; a backup
// cancelled before keeps its earlier reason.
void cancel_all_backups(const HostReports& reports, const std::string& reason);

// Records when the server's backup or restore gives up on its repository, or, without an
// instant, that restic got through to it again (or the job ended).
void note_repository_give_up(const HostReports& reports, RepositoryWork work, const std::string& server_id,
                             std::optional<std::chrono::steady_clock::time_point> gives_up_at);
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> repository_give_up(const HostReports& reports,
                                                                                      RepositoryWork work,
                                                                                      const std::string& server_id);

// True as soon as the server has no backup registered; false when it still has one after
// `limit` (looked at every 50 ms).
[[nodiscard]] bool wait_backup_finished(const HostReports& reports, const std::string& server_id,
                                        std::chrono::milliseconds limit);

}  // namespace vantrel::game::host_reports
