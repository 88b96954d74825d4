// A server's backup settings as the desktop application hands them to the host inside the
// requests that concern the server: the repository of the product's backup service (with
// the web service's own snake_case keys), the restic program that the application ships,
// restic's cache folder, and the server folder to back up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/backup/retention.hpp"
#include "core/json/node.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace vantrel::game::host_backup {

struct RepoConfig {
  // The repository address given to restic; only "rest:https://" addresses are ever run.
  std::string repo;
  // Reaches restic only through its environment.
  std::string restic_password;
  core::backup::Retention keep;
  // Absent or exactly "rw": the plan allows new backups of the server.
  std::optional<std::string> role;
  // The repository's size limit in bytes; present and non-zero means a limited repository.
  std::optional<std::uint64_t> max_bytes;

  friend bool operator==(const RepoConfig&, const RepoConfig&) = default;
};

struct BackupSettings {
  RepoConfig config;
  std::string restic_path;  // becomes the restic program of every run
  std::string working_dir;  // the server folder
  std::optional<std::string> cache_dir;

  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

enum class RepoConfigField { repo, restic_password, keep, role, max_bytes };

// The field a key of a RepoConfig object names; none for a key the record does not have.
[[nodiscard]] std::optional<RepoConfigField> repo_config_field(std::string_view key);

// The record reader: an object (a key given twice fails when the context refuses
// duplicates) or an array in field order whose first two elements are required.
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, RepoConfig& out,
                                            core::json::ReadContext& ctx);

// The backup settings a request carries: its "workingDir" text, and its "backup" object
// with "config" (a RepoConfig), "resticPath" (a text) and "cacheDir" (taken when it is a
// text). None whenever one of them is missing or does not read; other keys are ignored.
// A request read straight from its text keeps repeated keys in its node, so a RepoConfig
// that names a field twice is seen and refused.
[[nodiscard]] std::optional<BackupSettings> read_backup_config(const core::json::Node& request);
[[nodiscard]] std::optional<BackupSettings> read_backup_config(const core::json::Value& request);

}  // namespace vantrel::game::host_backup
