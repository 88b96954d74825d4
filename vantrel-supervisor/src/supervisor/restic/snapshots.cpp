#include "supervisor/restic/snapshots.hpp"

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/unicode.hpp"
#include "supervisor/restic/output_text.hpp"

namespace vantrel::supervisor::restic {
namespace {

// restic's exit code for a repository that does not exist.
constexpr std::int32_t restic_repository_missing = 10;

bool restic_snapshot_id_valid(const std::string& id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    if (!core::unicode::is_ascii_hex_digit(c)) return false;
  }
  return true;
}

std::string restic_snapshot_text(const core::json::Value& snapshot, const char* key) {
  auto found = snapshot.find(key);
  return found != snapshot.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::expected<std::optional<ResticSnapshot>, std::string> restic_snapshots(
    const ResticConfig& config, const std::optional<std::string>& snapshot_id, const ResticCancelled& cancelled) {
  std::vector<std::string> args;
  if (snapshot_id) {
    if (!restic_snapshot_id_valid(*snapshot_id)) return std::nullopt;
    args = {"snapshots", "--json", "--no-lock", "--", *snapshot_id};
  } else {
    args = {"snapshots", "--json", "--latest", "1", "--no-lock"};
  }
  auto run = restic_run(config, std::move(args), restic_ignore_line, cancelled);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->exit_code == restic_repository_missing) return std::nullopt;
  if (!run->succeeded()) return std::unexpected("restic snapshots failed: " + restic_error_text(*run));

  const std::string_view listed = core::unicode::trim_white_space(run->stdout_text);
  auto parsed = core::json::parse_value(listed.empty() ? std::string_view("[]") : listed);
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  const core::json::Value& newest = parsed->back();
  if (!newest.is_object()) return std::nullopt;
  auto id = newest.find("id");
  if (id == newest.end() || !id->is_string()) return std::nullopt;

  ResticSnapshot snapshot;
  snapshot.id = id->get<std::string>();
  if (auto paths = newest.find("paths"); paths != newest.end() && paths->is_array()) {
    for (const auto& path : *paths) {
      if (path.is_string()) snapshot.paths.push_back(path.get<std::string>());
    }
  }
  snapshot.hostname = restic_snapshot_text(newest, "hostname");
  snapshot.time = restic_snapshot_text(newest, "time");
  return snapshot;
}

}  // namespace vantrel::supervisor::restic
