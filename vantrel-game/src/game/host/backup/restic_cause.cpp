#include "game/host/backup/restic_cause.hpp"

#include "core/unicode.hpp"
#include "supervisor/restic/stale_lock.hpp"

namespace vantrel::game::host_reports {

std::optional<ResticCause> restic_cause(std::string_view error) {
  // restic's own fatal messages, the same in every version that prints them.
  const std::string lower = core::unicode::to_ascii_lower(error);
  if (lower.find("wrong password or no key found") != std::string::npos) return ResticCause::wrong_password;
  if (supervisor::restic::restic_output_says_locked(error)) return ResticCause::locked;
  if (lower.find("repository does not exist") != std::string::npos) return ResticCause::repository_missing;
  return std::nullopt;
}

std::string_view restic_cause_clause(ResticCause cause) {
  switch (cause) {
    case ResticCause::wrong_password:
      return "its backup storage did not take the password Vantrel keeps for it, so restic could not open it";
    case ResticCause::repository_missing: return "its backup storage is not where Vantrel was told it is";
    case ResticCause::locked: return "its backup storage is busy with another backup or restore";
  }
  return {};
}

std::string restic_cause_backup_sentence(ResticCause cause) {
  // Kept as it always was: people have learnt it.
  if (cause == ResticCause::locked) {
    return "This server's backup storage is busy with another backup or restore. Try again when it has finished.";
  }
  return "This server was not backed up: " + std::string(restic_cause_clause(cause)) +
         ". Try again later; if this keeps happening, contact Vantrel support.";
}

}  // namespace vantrel::game::host_reports
