// Putting a server's world back from its backup repository, on a thread of its own: what
// an interrupted earlier restore left is repaired, the snapshot is chosen (the one asked
// for, or the latest when this folder needs it), unpacked beside the server folder and
// moved into place, and the outcome told to clients, to the product's web service and,
// with exactly one of two messages, to the host loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "game/host_backup/backup_settings.hpp"
#include "game/host_reports/host_reports.hpp"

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
  std::function<void(core::json::Value)> broadcast;                 // an event for every client
  std::function<void(std::uint64_t, core::json::Value)> reply;      // an event for one client
  std::function<void(RestoreContinuation)> result;                  // the request goes on
  std::function<void(std::string)> finished;                        // the restore ended otherwise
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

// The thread body. Ends with exactly one of `host.result` and `host.finished`.
void restore_world(RestoreJob job);

}  // namespace vantrel::game::host_reports
