#include "game/host/backup/world_folder.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/backup/world_folders.hpp"
#include "supervisor/files/mount_id.hpp"
#include "supervisor/restic/save_paths_record.hpp"
#include "supervisor/unique_fd.hpp"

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
    if (auto target = missing_target(at)) return WorldLinkOut{shown, std::move(*target), true, {}};
    struct stat seen {};
    if (::lstat(at.c_str(), &seen) != 0) return std::nullopt;
  }
  return std::nullopt;
}

// A folder the look is inside.
struct LookFolder {
  std::string name;  // its name in the folder above, or the part of the world it is
  std::string real;  // below the server folder, every link resolved; empty for the folder itself
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;  // known only when the look records mounts
  // Its listing, read up to where the look went in; none while it is put aside, and
  // `resume` then says where it stood.
  std::unique_ptr<DIR, int (*)(DIR*)> listing{nullptr, &::closedir};
  long resume = 0;
};

// The most listings kept open at once; deeper, the outermost ones are put aside and opened
// again when the look comes back to them. More than most worlds nest.
constexpr std::size_t kOpenListings = 16;

// A look through the world by its folders' listings, one folder inside the other: what it
// holds is the folders it is inside, each read where its listing stands, rather than a list
// of every folder still to be looked through.
class WorldLook {
 public:
  WorldLook(const fs::path& base, const WorldLeftOut& left_out, std::size_t limit, std::size_t depth,
            WorldMounts* mounts, WorldNodes* nodes)
      : base_(base.native()), left_out_(left_out), limit_(limit), depth_(depth), mounts_(mounts), nodes_(nodes) {}

  // Why a link, shown as `shown`, that leads to `target` (every link resolved) leads out of
  // what a backup holds; nothing when the backup holds what it leads to, and the restore
  // then puts back the link and what it leads to.
  std::optional<WorldLinkOut> leads_out(std::string shown, const fs::path& target) const {
    const auto below = path_below(fs::path(base_), target);
    if (!below) return WorldLinkOut{std::move(shown), target, false, {}};
    if (auto part = left_out_(*below)) return WorldLinkOut{std::move(shown), target, false, std::move(*part)};
    return std::nullopt;
  }

  // Looks through the part of the world shown as `shown`, at `real` below the folder.
  std::expected<std::optional<WorldLinkOut>, WorldTooLarge> walk(std::string shown, std::string real) {
    supervisor::unique_fd start(::open(full_path(real).c_str(), kFolderFlags | O_NOFOLLOW));
    if (!start) return std::nullopt;
    open_from_ = 0;
    if (auto entered = enter(std::move(shown), std::move(real), std::move(start)); !entered) {
      return std::unexpected(entered.error());
    }
    while (!inside_.empty()) {
      LookFolder& at = inside_.back();
      if (!at.listing && !take_up(at)) {
        inside_.pop_back();
        continue;
      }
      const dirent* entry = ::readdir(at.listing.get());
      if (entry == nullptr) {
        inside_.pop_back();
        continue;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++met_ > limit_) return std::unexpected(WorldTooLarge{limit_, false, {}});
      std::string real_below = at.real.empty() ? name : at.real + "/" + name;
      // A backup holds nothing of it, links or not: a link to the server folder takes the
      // look there without making its logs part of the world.
      if (left_out_(real_below)) continue;
      const std::string path = full_path(real_below);
      // Neither the look nor restic can open it: a backup would lack it, and restic would
      // go on failing on it long after the look.
      if (path.size() >= PATH_MAX) return std::unexpected(WorldTooLarge{PATH_MAX, false, shown_path(name)});
      const int at_fd = ::dirfd(at.listing.get());
      unsigned char type = entry->d_type;
      // What stands at the name, as restic's lstat sees it: the listing's own inode is that
      // of the folder under a mount.
      if (type == DT_UNKNOWN || (nodes_ != nullptr && type != DT_DIR)) {
        struct stat seen {};
        if (::fstatat(at_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(seen.st_mode) ? DT_DIR : S_ISLNK(seen.st_mode) ? DT_LNK : DT_REG;
        if (nodes_ != nullptr && type != DT_DIR) nodes_->add(real_below, seen.st_ino);
      }
      if (type == DT_DIR) {
        supervisor::unique_fd inner(::openat(at_fd, name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (!inner) continue;
        if (auto entered = enter(name, std::move(real_below), std::move(inner)); !entered) {
          return std::unexpected(entered.error());
        }
        continue;
      }
      if (type != DT_LNK) continue;
      const auto target = resolved_path(path);
      if (!target) {
        // What it leads to is not there (a disk that is not mounted): a backup would hold
        // the link and none of that part of the world.
        if (auto missing = missing_target(path)) return WorldLinkOut{shown_path(name), std::move(*missing), true, {}};
        continue;
      }
      if (auto out = leads_out(shown_path(name), *target)) return out;
      // Held, and looked through in its turn when it is a folder.
      supervisor::unique_fd inner(::openat(at_fd, name.c_str(), kFolderFlags));
      if (!inner) continue;
      if (auto entered = enter(name, *path_below(fs::path(base_), *target), std::move(inner)); !entered) {
        return std::unexpected(entered.error());
      }
    }
    return std::nullopt;
  }

 private:
  // A folder, and nothing that could hold up the look (a FIFO is refused before it opens).
  static constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

  std::string full_path(const std::string& real) const { return real.empty() ? base_ : base_ + "/" + real; }

  // The link `name` in the folder the look is in, as it is shown: through the links that led
  // there.
  std::string shown_path(const std::string& name) const {
    std::string shown;
    for (const auto& folder : inside_) shown.append(folder.name).push_back('/');
    return shown.append(name);
  }

  // Goes into the folder open at `folder`, unless it was entered before: each folder is
  // looked through once, so that links that lead back up, and mounts of a folder inside
  // itself, end.
  std::expected<void, WorldTooLarge> enter(std::string name, std::string real, supervisor::unique_fd folder) {
    struct stat seen {};
    if (::fstat(folder.get(), &seen) != 0) return {};
    // Under every name it was met at: restic reads it at each.
    if (nodes_ != nullptr && !real.empty()) nodes_->add(real, seen.st_ino);
    if (!entered_.emplace(seen.st_dev, seen.st_ino).second) return {};
    if (inside_.size() >= depth_) return std::unexpected(WorldTooLarge{depth_, true, {}});
    // A part of the world, or a disk or a folder mounted in it.
    const std::uint64_t mount = mounts_ != nullptr ? supervisor::mount_id_of(folder.get()) : 0;
    if (mounts_ != nullptr && (inside_.empty() || inside_.back().device != seen.st_dev ||
                               !supervisor::same_mount(inside_.back().mount, mount))) {
      mounts_->insert_or_assign(real, WorldPlace{static_cast<std::uint64_t>(seen.st_dev), mount});
    }
    DIR* listing = ::fdopendir(folder.get());
    if (listing == nullptr) return {};
    (void)folder.release();
    LookFolder& entered = inside_.emplace_back();
    entered.name = std::move(name);
    entered.real = std::move(real);
    entered.device = seen.st_dev;
    entered.inode = seen.st_ino;
    entered.mount = mount;
    entered.listing.reset(listing);
    if (inside_.size() - open_from_ > kOpenListings) {
      LookFolder& outermost = inside_[open_from_++];
      outermost.resume = ::telldir(outermost.listing.get());
      outermost.listing.reset();
    }
    return {};
  }

  // Opens a folder that was put aside again, where its listing stood. False when it is no
  // longer the folder it was.
  bool take_up(LookFolder& folder) {
    open_from_ = inside_.size() - 1;
    supervisor::unique_fd again(::open(full_path(folder.real).c_str(), kFolderFlags | O_NOFOLLOW));
    struct stat seen {};
    if (!again || ::fstat(again.get(), &seen) != 0 || seen.st_dev != folder.device || seen.st_ino != folder.inode) {
      return false;
    }
    DIR* listing = ::fdopendir(again.get());
    if (listing == nullptr) return false;
    (void)again.release();
    folder.listing.reset(listing);
    ::seekdir(listing, folder.resume);
    return true;
  }

  std::string base_;
  const WorldLeftOut& left_out_;
  std::size_t limit_;
  std::size_t depth_;
  WorldMounts* mounts_;
  WorldNodes* nodes_;
  std::size_t met_ = 0;  // names taken in
  std::set<std::pair<dev_t, ino_t>> entered_;
  std::vector<LookFolder> inside_;  // outermost first
  std::size_t open_from_ = 0;       // the folders inside_ from here on have their listing open
};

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

std::expected<std::optional<WorldLinkOut>, WorldTooLarge> world_link_out(const std::string& folder,
                                                                         const WorldLeftOut& left_out,
                                                                         std::size_t limit, std::size_t depth,
                                                                         WorldMounts* mounts, WorldNodes* nodes) {
  const auto base = resolved_path(folder);
  if (!base) return std::nullopt;
  WorldLook look(*base, left_out, limit, depth, mounts, nodes);
  // Each part of the world, by the path restic reads it at.
  std::vector<std::pair<std::string, std::string>> parts;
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
    if (auto out = look.leads_out(name, *target)) return out;
    parts.emplace_back(name, *path_below(*base, *target));
  }
  for (auto& [shown, real] : parts) {
    auto out = look.walk(std::move(shown), std::move(real));
    if (!out || *out) return out;
  }
  if (nodes != nullptr) nodes->seal();
  return std::nullopt;
}

void WorldNodes::add(std::string_view path, std::uint64_t inode) {
  nodes_.emplace_back(std::hash<std::string_view>{}(path), inode);
}

void WorldNodes::seal() {
  std::sort(nodes_.begin(), nodes_.end());
  nodes_.erase(std::unique(nodes_.begin(), nodes_.end()), nodes_.end());
  nodes_.shrink_to_fit();
}

std::optional<std::uint64_t> WorldNodes::seen_other(std::string_view path, std::uint64_t inode) const {
  const std::uint64_t hash = std::hash<std::string_view>{}(path);
  const auto first = std::lower_bound(nodes_.begin(), nodes_.end(), std::pair<std::uint64_t, std::uint64_t>{hash, 0});
  std::optional<std::uint64_t> other;
  for (auto at = first; at != nodes_.end() && at->first == hash; ++at) {
    if (at->second == inode) return std::nullopt;
    if (!other) other = at->second;
  }
  return other;
}

}  // namespace vantrel::game::host_reports
