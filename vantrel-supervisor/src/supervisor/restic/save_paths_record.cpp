#include "supervisor/restic/save_paths_record.hpp"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "supervisor/files/open_below.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// A descriptor's few save paths fit many times over; anything larger was not written here.
constexpr std::uint64_t save_paths_record_limit = 1024 * 1024;

std::string save_paths_record_text(const std::vector<std::string>& paths) {
  return nlohmann::json{{"paths", paths}}.dump() + "\n";
}

std::optional<std::string> save_path_below(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  const auto names = path_names(path);
  if (names.empty()) return std::nullopt;
  std::string joined;
  for (const auto& name : names) {
    if (name == "..") return std::nullopt;
    for (const char c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    }
    if (!joined.empty()) joined.push_back('/');
    joined.append(name);
  }
  return joined;
}

}  // namespace

std::expected<void, int> write_save_paths_record(const fs::path& server_dir, const std::vector<std::string>& paths) {
  const fs::path record = server_dir / save_paths_record_name;
  if (paths.empty()) {
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
    return {};
  }
  const std::string text = save_paths_record_text(paths);
  if (auto current = read_record_file(record, save_paths_record_limit); current && *current == text) return {};
  remove_stale_atomic_temporaries(server_dir, record.filename().native());
  // Written again at the next start when a crash loses it.
  return write_file_atomically(record, text, {.durable = false});
}

std::vector<std::string> read_save_paths_record(const fs::path& folder) {
  // Only the file a run renamed into place: a link there is not followed.
  auto text = read_record_file(folder / save_paths_record_name, save_paths_record_limit);
  if (!text) return {};
  const auto record = core::json::parse_value(*text);
  if (!record || !record->is_object()) return {};
  const auto listed = record->find("paths");
  if (listed == record->end() || !listed->is_array()) return {};
  std::vector<std::string> paths;
  for (const auto& entry : *listed) {
    if (!entry.is_string()) continue;
    if (auto path = save_path_below(entry.get<std::string>())) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace vantrel::supervisor::restic
