// The request that tells the product's web service about one state change of a server's
// backup or restore.
#pragma once

#include <string_view>

#include "core/backup/state.hpp"
#include "core/reporting/request.hpp"

namespace vantrel::core::backup {

// POST "/api/server/{id}/backup-state/" with the device token. The body holds
// "operation" and "state" and each optional member that is present under its own name,
// keys in ascending byte order; an absent member is left out, never written as null.
[[nodiscard]] reporting::Request backup_state_body(const BackupState& state, std::string_view server_id);

[[nodiscard]] std::string_view backup_operation_name(BackupOperation operation);
[[nodiscard]] std::string_view backup_phase_name(BackupPhase phase);

}  // namespace vantrel::core::backup
