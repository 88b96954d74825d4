#include "game/host/backup/world_folder.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "supervisor/restic/save_paths_record.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;

// Where a world may lie in the folder, each a name below it.
std::vector<std::string> world_candidates(const std::string& folder) {
  std::vector<std::string> candidates;
  const auto level = world_name_from_properties(folder);
  if (level) candidates.push_back(*level);
  if (level != "worlds") candidates.emplace_back("worlds");
  // A game that keeps its world elsewhere: the save paths its runs recorded.
  const std::vector<std::string> saves = supervisor::restic::read_save_paths_record(folder);
  candidates.insert(candidates.end(), saves.begin(), saves.end());
  return candidates;
}

// The most names the walk below looks at.
constexpr std::size_t world_walk_limit = 100'000;

// Whether a file lies below `roots` (or is one of them). With `follow_links` false no link
// is passed, the roots' own included, as restic walks a folder; with it true every link is.
// Each folder is entered once, so that a loop (of links, or of mounts) ends. The walk keeps
// a list of what is still to be looked at rather than recursing, so that a deep tree holds
// one folder open at a time. A walk that has met `world_walk_limit` names without a file
// takes the tree to hold files: a world is not that many empty folders, and the walk stays
// bounded however large the tree.
bool world_file_below(const std::vector<fs::path>& roots, bool follow_links) {
  std::vector<fs::path> pending(roots.rbegin(), roots.rend());
  std::set<std::pair<dev_t, ino_t>> entered;
  std::size_t met = 0;
  while (!pending.empty()) {
    const fs::path path = std::move(pending.back());
    pending.pop_back();
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) continue;
    if (S_ISLNK(seen.st_mode) && (!follow_links || ::stat(path.c_str(), &seen) != 0)) continue;
    if (S_ISREG(seen.st_mode)) return true;
    if (!S_ISDIR(seen.st_mode)) continue;
    if (!entered.emplace(seen.st_dev, seen.st_ino).second) continue;
    std::error_code error;
    for (fs::directory_iterator entries(path, error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
      if (++met > world_walk_limit) return true;
      pending.push_back(entries->path());
    }
  }
  return false;
}

}  // namespace

bool server_has_world(const std::string& folder) {
  for (const auto& name : world_candidates(folder)) {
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

bool world_files_all_behind_links(const std::string& folder) {
  std::vector<fs::path> roots;
  for (const auto& name : world_candidates(folder)) roots.push_back(fs::path(folder) / name);
  return !world_file_below(roots, false) && world_file_below(roots, true);
}

}  // namespace vantrel::game::host_reports
