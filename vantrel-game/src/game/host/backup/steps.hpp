// The steps of one backup run: a restore cut short put right, the world looked through,
// the repository made sure of and its stale locks cleared, restic's backup tried again
// where it may be, the world looked through again, and retention applied; what they end
// with, for the run's finish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "core/backup/state.hpp"
#include "game/host/backup/run.hpp"
#include "game/host/backup/summary.hpp"

namespace vantrel::game::host_reports {

struct BackupCancelled {};
using BackupOutcome = std::variant<BackupCancelled, core::backup::BackupState>;

// What `backup_world` carries to its finish besides the outcome.
struct BackupEnd {
  BackupEnd(BackupOutcome ended, std::uint64_t bytes = 0, std::optional<BackupSummary> read = std::nullopt)
      : outcome(std::move(ended)), total_bytes(bytes), summary(std::move(read)) {}

  BackupOutcome outcome;
  std::uint64_t total_bytes = 0;
  std::optional<BackupSummary> summary;
};

BackupOutcome emit_backup_cancelled(const BackupJob& job);

// Steps that run restic; the outcome before the finish. `running` is the state kept on disk
// while it runs, for the next host should this one end first.
BackupEnd run_backup(const BackupJob& job, std::optional<std::filesystem::path>& running);

}  // namespace vantrel::game::host_reports
