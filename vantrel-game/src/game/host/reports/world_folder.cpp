#include "game/host/reports/world_folder.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "supervisor/restic/save_paths_record.hpp"

namespace vantrel::game::host_reports {

bool server_has_world(const std::string& folder) {
  std::vector<std::string> candidates;
  const auto level = world_name_from_properties(folder);
  if (level) candidates.push_back(*level);
  if (level != "worlds") candidates.emplace_back("worlds");
  // A game that keeps its world elsewhere: the save paths its runs recorded.
  const std::vector<std::string> saves = supervisor::restic::read_save_paths_record(folder);
  candidates.insert(candidates.end(), saves.begin(), saves.end());
  for (const auto& name : candidates) {
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    struct stat seen {};
    // A save may be a single file.
    if (::stat(path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode)) return true;
    std::error_code error;
    std::filesystem::directory_iterator entries(path, error);
    if (error) continue;
    // An entry counts even when reading it further would fail.
    if (entries != std::filesystem::directory_iterator()) return true;
  }
  return false;
}

std::filesystem::path server_folder_behind_link(const std::string& working_dir) {
  // A trailing "/" would make lstat look at what the link leads to; restic drops it and
  // stores the link.
  std::string named = working_dir;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  struct stat seen {};
  if (::lstat(named.c_str(), &seen) != 0 || !S_ISLNK(seen.st_mode)) return working_dir;
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(named, error);
  if (error) return working_dir;
  return resolved;
}

}  // namespace vantrel::game::host_reports
