#include "supervisor/restic/listing.hpp"

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::supervisor::restic {

std::expected<std::optional<SnapshotListing>, std::string> restic_ls(const ResticConfig& config,
                                                                     const std::string& reference) {
  // Read as the lines come: a world's listing can be far longer than what a run keeps.
  SnapshotListing listing;
  const auto take = [&](std::string_view line) {
    // The first line describes the snapshot itself; it has no "type" and is skipped below.
    if (line.empty() || line.front() != '{') return;
    auto node = core::json::parse_value(line);
    if (!node || !node->is_object()) return;
    auto type = node->find("type");
    auto path = node->find("path");
    if (type == node->end() || !type->is_string() || path == node->end() || !path->is_string()) return;
    ++listing.entries;
    if (type->get_ref<const std::string&>() != "file") return;
    ListedFile file{path->get<std::string>(), 0};
    if (auto size = node->find("size"); size != node->end() && size->is_number_unsigned()) {
      file.size = size->get<std::uint64_t>();
    }
    listing.files.push_back(std::move(file));
  };
  auto run = restic_run(config, {"ls", "--json", "--no-lock", "--recursive", "--", reference, "/"}, take,
                        restic_never_cancelled);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->succeeded()) return std::nullopt;
  return listing;
}

}  // namespace vantrel::supervisor::restic
