// A server's backup settings as a start request carries them in its `backup` member.
//
// Stand-in: this is the least reading the host needs to route starts and decide on a
// backup after a stop (the repository address, its role and the server's folder). The
// backup repository settings proper, with restic's program, cache and retention, take
// its place; nothing else reads these fields.
#pragma once

#include <optional>
#include <string>

#include "core/json/value.hpp"

namespace vantrel::game::host_backup {

struct BackupSettings {
  std::string repo;
  std::optional<std::string> role;  // absent or "rw": backups may be written
  std::string working_dir;          // the server folder whose world is backed up

  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

// Takes `backup` out of the request (when the request is an object) and reads it: an
// object with a text `repo` and an optional text `role`; the server folder is the
// request's `workingDir` or `serverDir`. Nothing when there is no such member or it
// does not read.
[[nodiscard]] std::optional<BackupSettings> read_backup_config(core::json::Value& request);

}  // namespace vantrel::game::host_backup
