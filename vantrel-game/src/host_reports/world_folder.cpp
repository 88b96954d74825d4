#include "game/host_reports/world_folder.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/backup/world_folders.hpp"

namespace vantrel::game::host_reports {

std::optional<std::string> world_name_from_properties(const std::string& folder) {
  std::ifstream file(std::filesystem::path(folder) / "server.properties", std::ios::binary);
  if (!file) return std::string("world");
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return std::string("world");
  return core::backup::level_name_from_properties(bytes.str());
}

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
