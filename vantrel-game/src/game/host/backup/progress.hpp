// What a backup run tells as it goes: its progress events and console lines for every
// client, and a failure told to the clients and standard error alike, with the state the
// service is sent of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/backup/state.hpp"
#include "core/json/value.hpp"
#include "game/host/backup/run.hpp"

namespace vantrel::game::host_reports {

void emit_backup_progress(const BackupJob& job, core::json::Value phase_keys);

void log_backup_line(const BackupJob& job, std::string_view text);

// `sentence`, when given, is what the person is shown instead of the guess from the error.
core::backup::BackupState report_backup_failure(const BackupJob& job, const std::string& error,
                                                std::optional<std::string> sentence = std::nullopt);

}  // namespace vantrel::game::host_reports
