#include "supervisor/world_import/staging_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <utility>

#include "supervisor/folder_has_entries.hpp"
#include "supervisor/open_below.hpp"
#include "supervisor/world_import/refusals.hpp"
#include "supervisor/world_import/staged_record.hpp"
#include "supervisor/write_all.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

namespace {

// Folders staging made, or looks through below the staging folder: never a link.
constexpr int kStageFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder `name` in `parent`, made first when it is missing (`made` then says so).
std::expected<unique_fd, int> open_or_make_folder(int parent, const std::string& name, bool& made) {
  made = false;
  unique_fd folder(::openat(parent, name.c_str(), kStageFolderFlags));
  if (!folder && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return std::unexpected(errno);
    }
    folder.reset(::openat(parent, name.c_str(), kStageFolderFlags));
  }
  if (!folder) return std::unexpected(errno);
  return folder;
}

// The folder reached from `base` through `names`, none of them a link.
unique_fd open_folder_through(int base, std::span<const std::string> names) {
  unique_fd folder(::openat(base, ".", kStageFolderFlags));
  for (const std::string& name : names) {
    if (!folder) break;
    folder.reset(::openat(folder.get(), name.c_str(), kStageFolderFlags));
  }
  return folder;
}

}  // namespace

bool StageWrites::open() {
  if (!stage_.nearest) return false;
  int at = stage_.nearest.get();
  // These names were not there when the staging folder was checked: a folder found at one
  // now came from elsewhere meanwhile (it may be the pick, moved there), so it is never
  // written into.
  for (std::size_t i = 0; i < stage_.to_make.size(); ++i) {
    if (::mkdirat(at, stage_.to_make[i].c_str(), 0777) != 0) return false;
    made_above_ = i + 1;
    made_stage_.reset(::openat(at, stage_.to_make[i].c_str(), kStageFolderFlags));
    if (!made_stage_) return false;
    at = made_stage_.get();
  }
  stage_fd_ = at;
  // A `files` already there is not this staging's, whatever it is.
  if (::mkdirat(stage_fd_, "files", 0777) != 0) return false;
  made_.push_back(Made{"files", true});
  files_.reset(::openat(stage_fd_, "files", kStageFolderFlags));
  return files_.valid();
}

std::expected<unique_fd, int> StageWrites::create_file(const std::string& to) {
  std::vector<std::string> names = path_names(to);
  if (names.empty()) return std::unexpected(EINVAL);
  const std::string name = std::move(names.back());
  names.pop_back();
  std::string parent;
  for (const std::string& part : names) parent += part + "/";
  // Copies one after another mostly share their folder.
  if (!parent_ || parent != parent_path_) {
    parent_.reset();
    unique_fd folder(::openat(files_.get(), ".", kStageFolderFlags));
    std::string made_path = "files";
    for (const std::string& part : names) {
      made_path += '/';
      made_path += part;
      bool made = false;
      auto next = open_or_make_folder(folder.get(), part, made);
      if (made) made_.push_back(Made{made_path, true});
      if (!next) return std::unexpected(next.error());
      folder = std::move(*next);
    }
    parent_ = std::move(folder);
    parent_path_ = parent;
  }
  unique_fd file(::openat(parent_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(errno);
  made_.push_back(Made{fmt::format("files/{}", to), false});
  return file;
}

bool StageWrites::write_record(std::string_view bytes) {
  const std::string temporary = fmt::format(".{}.{}.tmp", kStagedRecordName, ::getpid());
  unique_fd file(::openat(stage_fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return false;
  made_.push_back(Made{temporary, false});
  if (!write_all(file.get(), bytes) || ::close(file.release()) != 0) return false;
  const std::string record(kStagedRecordName);
  if (::renameat2(stage_fd_, temporary.c_str(), stage_fd_, record.c_str(), RENAME_NOREPLACE) != 0) {
    // A filesystem that cannot promise to keep what is there: the staging folder was empty.
    if (errno != EINVAL || ::renameat(stage_fd_, temporary.c_str(), stage_fd_, record.c_str()) != 0) return false;
  }
  made_.pop_back();
  return true;
}

void StageWrites::roll_back() {
  parent_.reset();
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    std::vector<std::string> names = path_names(made->path);
    const std::string name = std::move(names.back());
    names.pop_back();
    const unique_fd folder = open_folder_through(stage_fd_, names);
    if (folder) (void)::unlinkat(folder.get(), name.c_str(), made->folder ? AT_REMOVEDIR : 0);
  }
  made_.clear();
  for (std::size_t i = made_above_; i-- > 0;) {
    const unique_fd folder = open_folder_through(stage_.nearest.get(), std::span(stage_.to_make).first(i));
    if (folder) (void)::unlinkat(folder.get(), stage_.to_make[i].c_str(), AT_REMOVEDIR);
  }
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
