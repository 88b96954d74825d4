#include "supervisor/restic/listing.hpp"

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::supervisor::restic {

std::expected<std::optional<SnapshotListing>, std::string> restic_ls(const ResticConfig& config,
                                                                     const std::string& reference) {
  auto run = restic_run(config, {"ls", "--json", "--no-lock", "--recursive", "--", reference, "/"}, restic_ignore_line,
                        restic_never_cancelled);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->succeeded()) return std::nullopt;

  SnapshotListing listing;
  std::string_view rest = run->stdout_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line describes the snapshot itself; it has no "type" and is skipped below.
    if (line.empty() || line.front() != '{') continue;
    auto node = core::json::parse_value(line);
    if (!node || !node->is_object()) continue;
    auto type = node->find("type");
    auto path = node->find("path");
    if (type == node->end() || !type->is_string() || path == node->end() || !path->is_string()) continue;
    ++listing.entries;
    if (type->get_ref<const std::string&>() != "file") continue;
    ListedFile file{path->get<std::string>(), 0};
    if (auto size = node->find("size"); size != node->end() && size->is_number_unsigned()) {
      file.size = size->get<std::uint64_t>();
    }
    listing.files.push_back(std::move(file));
  }
  return listing;
}

}  // namespace vantrel::supervisor::restic
