#include "game/host/reports/world_folder.hpp"

#include <filesystem>
#include <vector>

namespace vantrel::game::host_reports {

bool server_has_world(const std::string& folder) {
  std::vector<std::string> candidates;
  const auto level = world_name_from_properties(folder);
  if (level) candidates.push_back(*level);
  if (level != "worlds") candidates.emplace_back("worlds");
  for (const auto& name : candidates) {
    std::error_code error;
    std::filesystem::directory_iterator entries(std::filesystem::path(folder) / name, error);
    if (error) continue;
    // An entry counts even when reading it further would fail.
    if (entries != std::filesystem::directory_iterator()) return true;
  }
  return false;
}

}  // namespace vantrel::game::host_reports
