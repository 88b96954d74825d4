#include "supervisor/world_import/staging_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "supervisor/files/folder_has_entries.hpp"
#include "supervisor/files/mount_id.hpp"
#include "supervisor/files/open_below.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/world_import/refusals.hpp"
#include "supervisor/world_import/staged_record.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

namespace {

// Folders staging made, or looks through below the staging folder: never a link.
constexpr int kStageFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::expected<std::size_t, int> StageWrites::make_folder(std::size_t parent, const std::string& name) {
  auto at = reach(parent);
  if (!at) return std::unexpected(at.error());
  // A name already taken is not this staging's, whatever stands there.
  if (::mkdirat(*at, name.c_str(), 0777) != 0) return std::unexpected(errno);
  // mkdirat gives no descriptor, and a rename can put another folder at the name before it
  // is opened (the pick itself, say): what is opened is taken only when it is an empty
  // folder on its parent's filesystem and mount, as the one just made is.
  unique_fd folder(::openat(*at, name.c_str(), kStageFolderFlags));
  struct stat status {};
  if (!folder || ::fstat(folder.get(), &status) != 0) return std::unexpected(errno);
  const std::uint64_t mount = mount_id_of(folder.get());
  const Folder& above = folders_[parent];
  if (!S_ISDIR(status.st_mode) || status.st_dev != above.identity.device || !same_mount(mount, above.mount)) {
    return std::unexpected(EEXIST);
  }
  auto has_entries = folder_has_entries(folder.get());
  if (!has_entries) return std::unexpected(has_entries.error());
  if (*has_entries) return std::unexpected(EEXIST);
  const FileIdentity identity{status.st_dev, status.st_ino};
  folders_.push_back(Folder{parent, name, identity, mount, std::move(folder)});
  made_.push_back(Made{parent, name, identity, true});
  if (files_ != 0) held_below_.push_back(folders_.size() - 1);
  return folders_.size() - 1;
}

std::expected<int, int> StageWrites::reach(std::size_t index) {
  if (folders_[index].held) return folders_[index].held.get();
  auto parent = reach(folders_[index].parent);
  if (!parent) return parent;
  Folder& folder = folders_[index];
  unique_fd again(::openat(*parent, folder.name.c_str(), kStageFolderFlags));
  struct stat status {};
  if (!again || ::fstat(again.get(), &status) != 0) return std::unexpected(errno);
  if (FileIdentity{status.st_dev, status.st_ino} != folder.identity ||
      !same_mount(mount_id_of(again.get()), folder.mount)) {
    return std::unexpected(ESTALE);
  }
  folder.held = std::move(again);
  if (index > files_) held_below_.push_back(index);
  return folder.held.get();
}

void StageWrites::let_go_but(const std::vector<std::size_t>& keep) {
  std::erase_if(held_below_, [&](std::size_t index) {
    if (std::find(keep.begin(), keep.end(), index) != keep.end()) return false;
    folders_[index].held.reset();
    return true;
  });
}

std::vector<std::size_t> StageWrites::way_to(std::size_t index) const {
  std::vector<std::size_t> way;
  for (; index > files_; index = folders_[index].parent) way.push_back(index);
  std::reverse(way.begin(), way.end());
  return way;
}

bool StageWrites::open() {
  if (!stage_.nearest) return false;
  unique_fd top(::fcntl(stage_.nearest.get(), F_DUPFD_CLOEXEC, 0));
  struct stat status {};
  if (!top || ::fstat(top.get(), &status) != 0) return false;
  const std::uint64_t mount = mount_id_of(top.get());
  folders_.push_back(Folder{0, {}, FileIdentity{status.st_dev, status.st_ino}, mount, std::move(top)});
  // These names were not there when the staging folder was checked: a folder found at one
  // now came from elsewhere meanwhile (it may be the pick, moved there), so it is never
  // written into.
  std::size_t at = 0;
  for (const std::string& name : stage_.to_make) {
    auto made = make_folder(at, name);
    if (!made) return false;
    at = *made;
  }
  stage_folder_ = at;
  auto files = make_folder(stage_folder_, "files");
  if (!files) return false;
  files_ = *files;
  return true;
}

std::expected<unique_fd, int> StageWrites::create_file(const std::string& to) {
  std::vector<std::string> names = path_names(to);
  if (names.empty()) return std::unexpected(EINVAL);
  const std::string name = std::move(names.back());
  names.pop_back();
  std::vector<std::size_t> way;
  std::size_t at = files_;
  std::string path;
  for (const std::string& part : names) {
    path = path.empty() ? part : fmt::format("{}/{}", path, part);
    if (auto found = below_files_.find(path); found != below_files_.end()) {
      auto reached = reach(found->second);
      if (!reached) return std::unexpected(reached.error());
      at = found->second;
    } else {
      auto made = make_folder(at, part);
      if (!made) return std::unexpected(made.error());
      at = *made;
      below_files_.emplace(path, at);
    }
    way.push_back(at);
  }
  // Only the way down to this file stays open; copies one after another mostly share it.
  let_go_but(way);
  auto parent = reach(at);
  if (!parent) return std::unexpected(parent.error());
  unique_fd file(::openat(*parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) return std::unexpected(errno);
  made_.push_back(Made{at, name, FileIdentity{status.st_dev, status.st_ino}, false});
  return file;
}

bool StageWrites::write_record(std::string_view bytes) {
  auto stage = reach(stage_folder_);
  if (!stage) return false;
  const std::string temporary = fmt::format(".{}.{}.tmp", kStagedRecordName, ::getpid());
  unique_fd file(::openat(*stage, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) return false;
  made_.push_back(Made{stage_folder_, temporary, FileIdentity{status.st_dev, status.st_ino}, false});
  if (!write_all(file.get(), bytes) || ::close(file.release()) != 0) return false;
  const std::string record(kStagedRecordName);
  if (::renameat2(*stage, temporary.c_str(), *stage, record.c_str(), RENAME_NOREPLACE) != 0) {
    // A filesystem that cannot promise to keep what is there: the staging folder was empty.
    if (errno != EINVAL || ::renameat(*stage, temporary.c_str(), *stage, record.c_str()) != 0) return false;
  }
  made_.pop_back();
  return true;
}

void StageWrites::roll_back() {
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    let_go_but(way_to(made->parent));
    auto parent = reach(made->parent);
    if (!parent) continue;
    // Nothing takes a name away only while it is a given file, so the look comes just
    // before the removal: what stands there must be what was made.
    struct stat status {};
    if (::fstatat(*parent, made->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (FileIdentity{status.st_dev, status.st_ino} != made->identity) continue;
    (void)::unlinkat(*parent, made->name.c_str(), made->folder ? AT_REMOVEDIR : 0);
  }
  made_.clear();
}

StagingFolder open_staging_folder(const fs::path& stage) {
  StagingFolder folder;
  // O_PATH: a folder this user may not list still holds what is made in it.
  constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // Followed name by name as making the staging folder follows it: each name that is there is
  // opened (links followed), and once one is missing, the names after it are folders to be
  // made, which a ".." then climbs out of again ("new/../../world" ends in "world").
  unique_fd at(::open(stage.is_absolute() ? "/" : ".", kFolderFlags));
  int error = at ? 0 : errno;
  for (const fs::path& part : stage.relative_path()) {
    const std::string& name = part.native();
    if (!at) break;
    if (name.empty() || name == ".") continue;
    if (!folder.to_make.empty()) {
      if (name == "..") {
        folder.to_make.pop_back();
      } else {
        folder.to_make.push_back(name);
      }
      continue;
    }
    unique_fd next(::openat(at.get(), name.c_str(), kFolderFlags));
    if (!next && errno == ENOENT && name != "..") {
      folder.to_make.push_back(name);
      continue;
    }
    if (!next) error = errno;  // a file, say: staging cannot make a folder there
    at = std::move(next);
  }
  // Up through ".." to the root, which is its own parent; the count is only a guard.
  unique_fd up(at ? ::openat(at.get(), ".", kFolderFlags) : -1);
  for (std::size_t level = 0; up && level < 4096; ++level) {
    struct stat status {};
    if (::fstat(up.get(), &status) != 0) break;
    const FileIdentity identity{status.st_dev, status.st_ino};
    if (!folder.holding.empty() && folder.holding.back() == identity) break;
    folder.holding.push_back(identity);
    up.reset(::openat(up.get(), "..", kFolderFlags));
  }
  folder.nearest = std::move(at);
  folder.open_error = error;
  return folder;
}

std::expected<bool, int> staging_folder_has_entries(const StagingFolder& stage) {
  if (!stage.nearest) return std::unexpected(stage.open_error);
  if (!stage.to_make.empty()) return false;
  return folder_has_entries(stage.nearest.get());
}

std::optional<wi::ImportRefusal> staging_folder_in_pick(std::string_view source, const StagingFolder& stage) {
  struct stat picked {};
  if (::stat(std::string(source).c_str(), &picked) != 0 || !S_ISDIR(picked.st_mode)) return std::nullopt;
  const FileIdentity identity{picked.st_dev, picked.st_ino};
  if (std::find(stage.holding.begin(), stage.holding.end(), identity) == stage.holding.end()) return std::nullopt;
  return stage_inside_pick_error("");
}

}  // namespace vantrel::supervisor::world_import
