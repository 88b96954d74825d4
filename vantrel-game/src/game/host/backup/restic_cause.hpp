// Why restic ended a backup or a restore when its own words say a cause that is not the
// connection's: the repository's password, a repository that is not there, or one that
// another run holds. Each is told to the person in the product's words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::game::host_reports {

enum class ResticCause { wrong_password, repository_missing, locked };

// The cause restic gave in `error` (a failed run's text, or a message made of it); nothing
// when it names none of these, as when the repository could not be reached.
[[nodiscard]] std::optional<ResticCause> restic_cause(std::string_view error);

// The cause as a clause of a sentence about this server ("its backup storage ..."), without
// a full stop.
[[nodiscard]] std::string_view restic_cause_clause(ResticCause cause);

// What the person is shown when a backup ended for the cause.
[[nodiscard]] std::string restic_cause_backup_sentence(ResticCause cause);

}  // namespace vantrel::game::host_reports
