// Putting a server's world back from its backup repository, on a thread of its own: what
// an interrupted earlier restore left is repaired, the snapshot is chosen (the one asked
// for, or the latest when this folder needs it), unpacked beside the server folder and
// moved into place, and the outcome told to clients, to the product's web service and,
// with exactly one of two messages, to the host loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"
#include "game/host/backup/settings.hpp"
#include "game/host/reports/shared_state.hpp"
#include "supervisor/restic/progress.hpp"

namespace vantrel::game::host_reports {

// The job's continuation: the request that waited for the restore goes on.
struct RestoreContinuation {
  host_backup::BackupSettings settings;
  std::string server_id;
  std::string command;
  core::json::Value request;
  std::uint64_t client = 0;
};

// How the job reaches the host loop; every call posts a message and returns.
struct RestoreSender {
  std::function<void(core::json::Value)> broadcast;             // an event for every client
  std::function<void(std::uint64_t, core::json::Value)> reply;  // an event for one client
  std::function<void(RestoreContinuation)> result;              // the request goes on
  std::function<void(std::string)> finished;                    // the restore ended otherwise
};

struct RestoreJob {
  host_backup::BackupSettings settings;  // `working_dir` is the folder restored into
  RestoreSender host;
  std::string server_id;
  std::string device_id;
  std::string command;  // "restore", or the start request's command
  std::optional<std::string> snapshot;
  core::json::Value request;
  std::optional<core::json::Value> req_id;
  HostReports reports;
  std::uint64_t client = 0;
};

// The thread body. Ends with exactly one of `host.result` and `host.finished`: `result`
// after a restore that succeeded or that was not needed, `finished` after a failure (then
// the waiting request does not go on) and when the job stops unexpectedly.
void restore_world(RestoreJob job);

// What one restore's progress lines remember between two reports of the archive copy. It
// lives on the job's stack for that one restore.
struct RestoreProgress {
  using Instant = std::chrono::steady_clock::time_point;

  std::mutex started_lock;         // guards `started`
  std::optional<Instant> started;  // the first report with bytes in it
  std::atomic<std::uint64_t> bytes_restored{0};
  std::mutex samples_lock;                                // guards `samples`; held while a line is sent
  std::deque<std::pair<Instant, std::uint64_t>> samples;  // recent reports, oldest first
  std::atomic<std::int64_t> last_percent{-1};             // of the last line written
  std::function<void(std::string_view)> console_line;
};

// One report of the archive copy: a console line for every whole percent reached, with
// the speed over the last two seconds once a second of them has passed.
void restore_progress(RestoreProgress &progress, const supervisor::restic::ResticProgress &report);
void restore_progress(RestoreProgress &progress, const supervisor::restic::ResticProgress &report,
                      RestoreProgress::Instant now);

// A backup's or restore's line in the server's console, for every client.
void emit_backup_log_line(const RestoreSender &host, std::string_view server_id, std::string_view text);

// Where a restore unpacks the snapshot: beside the server folder, named "." + the
// folder's name + ".restoring".
[[nodiscard]] std::filesystem::path restore_scratch_folder(const std::filesystem::path &server_dir);

}  // namespace vantrel::game::host_reports
