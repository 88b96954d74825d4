#include "game/host/backup/settings.hpp"

namespace vantrel::game::host_backup {
namespace {

namespace json = core::json;

constexpr json::Shape<RepoConfig, 5> repo_config_shape{
    "struct RepoConfig",
    "struct RepoConfig with 5 elements",
    {{
        json::field<&RepoConfig::repo>("repo", json::Presence::required),
        json::field<&RepoConfig::restic_password>("restic_password", json::Presence::required),
        json::field<&RepoConfig::keep>("keep"),
        json::field<&RepoConfig::role>("role"),
        json::field<&RepoConfig::max_bytes>("max_bytes"),
    }},
};

// The member of an object under `key`; where the text repeated the key, the last one
// stands, as it would in a parsed value.
const json::Node* backup_settings_member(const json::Node& object, std::string_view key) {
  const json::Node* found = nullptr;
  for (const auto& member : object.members) {
    if (member.first == key) found = &member.second;
  }
  return found;
}

}  // namespace

std::optional<RepoConfigField> repo_config_field(std::string_view key) {
  for (std::size_t i = 0; i < repo_config_shape.fields.size(); ++i) {
    if (repo_config_shape.fields[i].key == key) return static_cast<RepoConfigField>(i);
  }
  return std::nullopt;
}

json::Status read_value(const json::Node& node, RepoConfig& out, json::ReadContext& ctx) {
  return json::read_record(node, out, repo_config_shape, ctx);
}

std::optional<BackupSettings> read_backup_config(const json::Node& request) {
  if (request.kind != json::Node::Kind::object) return std::nullopt;
  const json::Node* backup = backup_settings_member(request, "backup");
  if (backup == nullptr) return std::nullopt;
  const json::Node* working_dir = backup_settings_member(request, "workingDir");
  if (working_dir == nullptr || working_dir->kind != json::Node::Kind::string) return std::nullopt;
  if (backup->kind != json::Node::Kind::object) return std::nullopt;
  const json::Node* config = backup_settings_member(*backup, "config");
  if (config == nullptr) return std::nullopt;
  auto repo_config = json::read_from_node<RepoConfig>(*config, json::ReadContext{.refuse_duplicates = true});
  if (!repo_config) return std::nullopt;
  const json::Node* restic_path = backup_settings_member(*backup, "resticPath");
  if (restic_path == nullptr || restic_path->kind != json::Node::Kind::string) return std::nullopt;
  const json::Node* cache_dir = backup_settings_member(*backup, "cacheDir");

  BackupSettings settings;
  settings.config = std::move(*repo_config);
  settings.restic_path = restic_path->string;
  settings.working_dir = working_dir->string;
  if (cache_dir != nullptr && cache_dir->kind == json::Node::Kind::string) settings.cache_dir = cache_dir->string;
  return settings;
}

std::optional<BackupSettings> read_backup_config(const json::Value& request) {
  return read_backup_config(json::to_node(request));
}

}  // namespace vantrel::game::host_backup
