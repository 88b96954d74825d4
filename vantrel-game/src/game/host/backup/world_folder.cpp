#include "game/host/backup/world_folder.hpp"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "core/backup/world_folders.hpp"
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

// A path below `base` (both with every link resolved), "/"-separated; nothing when `path`
// is not `base` or below it.
std::optional<std::string> path_below(const fs::path& base, const fs::path& path) {
  auto inside = path.begin();
  for (auto part = base.begin(); part != base.end(); ++part, ++inside) {
    if (inside == path.end() || *inside != *part) return std::nullopt;
  }
  std::string below;
  for (; inside != path.end(); ++inside) {
    if (inside->empty()) continue;
    if (!below.empty()) below.push_back('/');
    below.append(inside->native());
  }
  return below;
}

// What `path` leads to, every link resolved; nothing when it leads nowhere (or round in a
// loop, or through a folder that cannot be searched).
std::optional<fs::path> resolved_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path made(resolved);
  ::free(resolved);
  return made;
}

// Where a link that leads nowhere points: the last link on its way, what it was made with,
// taken beside it when relative. Nothing when `path` is no such link: not a link, one whose
// end is there, one that goes round in a loop or through a folder that cannot be searched.
std::optional<fs::path> missing_target(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISLNK(seen.st_mode)) return std::nullopt;
  if (::stat(path.c_str(), &seen) == 0 || (errno != ENOENT && errno != ENOTDIR)) return std::nullopt;
  fs::path at = path;
  // A chain of links ends within the kernel's own count, or stat would have met a loop.
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code error;
    const fs::path made = fs::read_symlink(at, error);
    if (error) return std::nullopt;
    if (made.is_absolute()) {
      at = made.lexically_normal();
    } else {
      const auto beside = resolved_path(at.parent_path());
      at = ((beside ? *beside : at.parent_path()) / made).lexically_normal();
    }
    if (::lstat(at.c_str(), &seen) != 0 || !S_ISLNK(seen.st_mode)) return at;
  }
  return at;
}

// The first link that leads nowhere on the way from `folder` to `name` (a world folder or a
// recorded save path), named by its path below the folder.
std::optional<WorldLinkOut> missing_on_the_way(const std::string& folder, const std::string& name) {
  fs::path at(folder);
  std::string shown;
  for (const auto& part : fs::path(name)) {
    if (part.empty()) continue;
    at /= part;
    if (!shown.empty()) shown.push_back('/');
    shown.append(part.native());
    if (auto target = missing_target(at)) return WorldLinkOut{shown, std::move(*target), true};
    struct stat seen {};
    if (::lstat(at.c_str(), &seen) != 0) return std::nullopt;
  }
  return std::nullopt;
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

std::expected<std::optional<WorldLinkOut>, WorldTooLarge> world_link_out(
    const std::string& folder, const std::function<bool(std::string_view below)>& left_out, std::size_t limit) {
  const auto base = resolved_path(folder);
  if (!base) return std::nullopt;
  // A part of the world is held when what it leads to lies in the folder and the backup
  // keeps it: the restore then puts back the link and what it leads to.
  const auto held = [&](const fs::path& target) {
    const auto below = path_below(*base, target);
    return below && !left_out(*below);
  };
  // What is still to be looked through, each by its path below the folder: a list rather
  // than a recursion, so that a deep tree holds no folder open but the one being read. Only
  // that path is kept, and the full one made when an entry is taken: the list may hold most
  // of the names the look takes in.
  std::vector<std::string> pending;
  for (const auto& name : server_world_paths(folder)) {
    const fs::path path = fs::path(folder) / name;
    // A recorded save path may pass through links on its way, as may a world folder that
    // is one itself.
    const auto target = resolved_path(path);
    if (!target) {
      // Not there at all is no world; a link that leads nowhere is a world that is missing.
      if (auto missing = missing_on_the_way(folder, name)) return missing;
      continue;
    }
    if (!held(*target)) return WorldLinkOut{name, *target};
    pending.push_back(name);
  }
  // Each folder is looked through once, so that links that lead back up, and mounts of a
  // folder inside itself, end.
  std::set<std::pair<dev_t, ino_t>> entered;
  std::size_t met = 0;
  while (!pending.empty()) {
    const std::string shown_at = std::move(pending.back());
    pending.pop_back();
    const fs::path at = fs::path(folder) / shown_at;
    struct stat seen {};
    if (::stat(at.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) continue;
    if (!entered.emplace(seen.st_dev, seen.st_ino).second) continue;
    DIR* listing = ::opendir(at.c_str());
    if (listing == nullptr) continue;
    std::optional<WorldLinkOut> out;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++met > limit) {
        ::closedir(listing);
        return std::unexpected(WorldTooLarge{limit});
      }
      const fs::path path = at / name;
      std::string shown = shown_at + "/" + std::string(name);
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat entry_seen {};
        if (::lstat(path.c_str(), &entry_seen) != 0) continue;
        type = S_ISDIR(entry_seen.st_mode) ? DT_DIR : S_ISLNK(entry_seen.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        pending.push_back(std::move(shown));
      } else if (type == DT_LNK) {
        const auto target = resolved_path(path);
        if (!target) {
          // What it leads to is not there (a disk that is not mounted): a backup would hold
          // the link and none of that part of the world.
          if (auto missing = missing_target(path)) {
            out = WorldLinkOut{std::move(shown), std::move(*missing), true};
            break;
          }
          continue;
        }
        if (!held(*target)) {
          out = WorldLinkOut{std::move(shown), *target};
          break;
        }
        // Held, and looked through in its turn.
        pending.push_back(std::move(shown));
      }
    }
    ::closedir(listing);
    if (out) return out;
  }
  return std::nullopt;
}

}  // namespace vantrel::game::host_reports
