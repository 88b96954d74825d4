#include "game/host_backup/read_backup_config.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::game::host_backup {
namespace {

std::optional<std::string> backup_text(const core::json::Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::optional<BackupSettings> read_backup_config(core::json::Value& request) {
  if (!request.is_object()) return std::nullopt;
  const auto member = request.find("backup");
  if (member == request.end()) return std::nullopt;
  core::json::Value backup = std::move(*member);
  request.erase("backup");
  if (!backup.is_object()) return std::nullopt;
  auto repo = backup_text(backup, "repo");
  if (!repo) return std::nullopt;
  BackupSettings settings;
  settings.repo = std::move(*repo);
  if (const auto role = backup.find("role"); role != backup.end() && !role->is_null()) {
    if (!role->is_string()) return std::nullopt;
    settings.role = role->get<std::string>();
  }
  settings.working_dir = backup_text(request, "workingDir").value_or(backup_text(request, "serverDir").value_or(""));
  return settings;
}

}  // namespace vantrel::game::host_backup
