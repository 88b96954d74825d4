#include "core/backup/state_body.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/percent_encode.hpp"

namespace vantrel::core::backup {

std::string_view backup_operation_name(BackupOperation operation) {
  return operation == BackupOperation::backup ? "backup" : "restore";
}

std::string_view backup_phase_name(BackupPhase phase) {
  switch (phase) {
    case BackupPhase::started: return "started";
    case BackupPhase::complete: return "complete";
    case BackupPhase::failed: return "failed";
  }
  return "failed";
}

reporting::Request backup_state_body(const BackupState& state, std::string_view server_id) {
  json::Value body = json::Value::object();
  body["operation"] = backup_operation_name(state.operation);
  body["state"] = backup_phase_name(state.state);
  if (state.snapshot_id) body["snapshot_id"] = *state.snapshot_id;
  if (state.error) body["error"] = *state.error;
  if (state.bytes) body["bytes"] = *state.bytes;
  if (state.duration_seconds) body["duration_seconds"] = *state.duration_seconds;
  if (state.speed_bps) body["speed_bps"] = *state.speed_bps;
  return reporting::Request{reporting::RequestMethod::post,
                            fmt::format("/api/server/{}/backup-state/", url_component(server_id)),
                            reporting::RequestAuth::device, std::move(body)};
}

}  // namespace vantrel::core::backup
