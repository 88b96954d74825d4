#include "supervisor/world_import/staging_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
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
// A folder just made is opened once, to be read (whether it is empty) and written into.
constexpr int kMadeFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether the folder open for reading as `folder_fd`, not read from yet, holds any entry:
// read through that very descriptor rather than through a second one.
std::expected<bool, int> made_folder_holds_entries(int folder_fd) {
  alignas(dirent64) char buffer[2048];
  for (;;) {
    const ssize_t got = ::getdents64(folder_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return false;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return true;
      at += entry->d_reclen;
    }
  }
}

// Born before `before`, by more than a clock's step: not what was made after it. A filesystem
// that stamps to the millisecond or coarser, or tells no birth, tells nothing so close.
bool born_before(const MadeIdentity& identity, const timespec& before) {
  if ((identity.born_sec == 0 && identity.born_nsec == 0) || identity.born_nsec % 1'000'000 == 0) return false;
  constexpr std::int64_t kStep = 1'000'000;
  const std::int64_t born = identity.born_sec * 1'000'000'000 + identity.born_nsec;
  return born + kStep < static_cast<std::int64_t>(before.tv_sec) * 1'000'000'000 + before.tv_nsec;
}

// What a call that makes something in a folder of the staging's, held as `folder_fd`,
// failed with: a name already taken is not this staging's, whatever stands there, and a
// folder that no name leads to any more (ENOENT, or whatever else a call refuses there: an
// unnamed file on ext4 gets EPERM) was replaced or removed by something else.
int failed_in_folder(int folder_fd, int error) {
  if (error == EEXIST || error == ENOENT) return kStageChanged;
  struct stat folder {};
  if (::fstat(folder_fd, &folder) == 0 && folder.st_nlink == 0) return kStageChanged;
  return error;
}

// A name for the private folder that no other staging, nor anything else, picks.
std::string private_folder_name() {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<std::uint64_t>(::time(nullptr)) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return fmt::format(".vantrel-import-{}-{:016x}", ::getpid(), random);
}

}  // namespace

std::expected<void, int> StageWrites::note_made(Made made, const std::string& path) {
  made.journaled = static_cast<bool>(journal_);
  const bool folder = made.folder;
  made_.push_back(std::move(made));
  if (!made_.back().journaled) return {};
  journal_pending_ += journal_line(JournalEntry{path, folder, made_.back().identity});
  // A folder's line goes to the disk with the next file's: one write for both. A stop
  // between the two leaves at most that empty folder unproven.
  return folder ? std::expected<void, int>() : write_journal();
}

std::expected<void, int> StageWrites::write_journal() {
  if (journal_pending_.empty()) return {};
  const bool written = write_all(journal_.get(), journal_pending_);
  journal_pending_.clear();
  if (!written) return std::unexpected(errno);
  return {};
}

std::expected<std::size_t, int> StageWrites::make_folder(std::size_t parent, const std::string& name, mode_t mode) {
  auto at = reach(parent);
  if (!at) return std::unexpected(at.error());
  const std::string path = parent == stage_folder_ ? name : fmt::format("{}/{}", folders_[parent].path, name);
  // Made no earlier than now, as the clock that stamps files counts: what is opened at the
  // name below was born then too, or it is not the folder made.
  timespec before{};
  (void)::clock_gettime(CLOCK_REALTIME_COARSE, &before);
  if (::mkdirat(*at, name.c_str(), mode) != 0) return std::unexpected(failed_in_folder(*at, errno));
  // mkdirat gives no descriptor, and a rename can put another folder at the name before it
  // is opened (the pick itself, say): what is opened is taken, and noted as made, only when
  // it is an empty folder on its parent's filesystem and mount, born as the making began, as
  // the one just made is.
  unique_fd folder(::openat(*at, name.c_str(), kMadeFolderFlags));
  auto made = folder ? thing_at(folder.get(), "") : std::unexpected(errno);
  if (!made) {
    // Not to be opened (no descriptor left, say): noted by what its name leads to, so that
    // it is taken away again while it is that.
    const int error = made.error();
    if (auto there = thing_at(*at, name.c_str()); there && there->folder) {
      if (auto noted = note_made(Made{parent, name, there->identity, true}, path); !noted) {
        return std::unexpected(noted.error());
      }
    }
    return std::unexpected(error);
  }
  const Folder& above = folders_[parent];
  if (!made->folder || made->identity.file.device != above.identity.file.device ||
      !same_mount(made->mount, above.mount) || born_before(made->identity, before)) {
    return std::unexpected(kStageChanged);
  }
  auto has_entries = made_folder_holds_entries(folder.get());
  if (has_entries && *has_entries) return std::unexpected(kStageChanged);
  // Not to be looked into (no descriptor left, say): noted all the same, as it may be the
  // one made; a folder that is not empty is never taken away.
  auto noted = note_made(Made{parent, name, made->identity, true}, path);
  if (!has_entries) return std::unexpected(failed_in_folder(folder.get(), has_entries.error()));
  if (!noted) return std::unexpected(noted.error());
  folders_.push_back(Folder{parent, name, path, made->identity, made->mount, std::move(folder)});
  if (files_ != 0) held_below_.push_back(folders_.size() - 1);
  return folders_.size() - 1;
}

std::expected<int, int> StageWrites::reach(std::size_t index) {
  if (folders_[index].held) return folders_[index].held.get();
  auto parent = reach(folders_[index].parent);
  if (!parent) return parent;
  Folder& folder = folders_[index];
  unique_fd again(::openat(*parent, folder.name.c_str(), kStageFolderFlags));
  if (!again) return std::unexpected(errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? kStageChanged : errno);
  auto found = thing_at(again.get(), "");
  if (!found) return std::unexpected(found.error());
  if (found->identity != folder.identity || !same_mount(found->mount, folder.mount)) {
    return std::unexpected(kStageChanged);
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

std::expected<void, int> StageWrites::open() {
  // An unnamed file is given its name through /proc.
  unnamed_files_ = ::access("/proc/self/fd", X_OK) == 0;
  if (!stage_.nearest) return std::unexpected(stage_.open_error != 0 ? stage_.open_error : EBADF);
  unique_fd top(::fcntl(stage_.nearest.get(), F_DUPFD_CLOEXEC, 0));
  if (!top) return std::unexpected(errno);
  auto found = thing_at(top.get(), "");
  if (!found) return std::unexpected(found.error());
  folders_.push_back(Folder{0, {}, {}, found->identity, found->mount, std::move(top)});
  // These names were not there when the staging folder was checked: a folder found at one
  // now came from elsewhere meanwhile (it may be the pick, moved there), so it is never
  // written into.
  std::size_t at = 0;
  for (const std::string& name : stage_.to_make) {
    auto made = make_folder(at, name);
    if (!made) return std::unexpected(made.error());
    at = *made;
  }
  stage_folder_ = at;
  folders_[at].path.clear();
  auto stage = reach(stage_folder_);
  if (!stage) return std::unexpected(stage.error());
  // The journal first: from here on, everything made is named in it before anything is
  // made below it, and its lock tells another import that this one is under way.
  const std::string journal_name(kStageJournalName);
  journal_.reset(::openat(*stage, journal_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!journal_) return std::unexpected(failed_in_folder(*stage, errno));
  auto journal = thing_at(journal_.get(), "");
  if (!journal) return std::unexpected(journal.error());
  journal_identity_ = journal->identity;
  if (::flock(journal_.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(kStageChanged);
  if (!write_all(journal_.get(), journal_header())) return std::unexpected(errno);
  auto private_folder = make_folder(stage_folder_, private_folder_name(), 0700);
  if (!private_folder) return std::unexpected(private_folder.error());
  private_ = *private_folder;
  auto files = make_folder(stage_folder_, "files");
  if (!files) return std::unexpected(files.error());
  files_ = *files;
  return write_journal();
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
  // Made unnamed and given its name only once the journal names it: a stop at any moment
  // leaves no file at a name that the journal does not prove is this staging's.
  unique_fd file;
  if (unnamed_files_) {
    file.reset(::openat(*parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!file && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return std::unexpected(failed_in_folder(*parent, errno));
    }
    unnamed_files_ = static_cast<bool>(file);
  }
  if (!file) {
    file.reset(::openat(*parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return std::unexpected(failed_in_folder(*parent, errno));
  }
  auto made = thing_at(file.get(), "");
  if (!made) return std::unexpected(made.error());
  if (auto noted = note_made(Made{at, name, made->identity, false}, fmt::format("{}/{}", folders_[at].path, name));
      !noted) {
    return std::unexpected(noted.error());
  }
  if (unnamed_files_) {
    const std::string unnamed = fmt::format("/proc/self/fd/{}", file.get());
    if (::linkat(AT_FDCWD, unnamed.c_str(), *parent, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return std::unexpected(failed_in_folder(*parent, errno));
    }
  }
  return file;
}

std::expected<void, int> StageWrites::write_record_beside(int stage_fd, bool unnamed) {
  // An unnamed file takes its name only once it is whole and on the disk, and a link
  // never replaces what has the name: nothing else can be renamed onto it on the way.
  record_.reset(unnamed ? ::openat(stage_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1);
  record_temporary_.reset();
  if (!record_ && unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(failed_in_folder(stage_fd, errno));
  }
  if (!record_) {
    // This filesystem makes no unnamed files (or gives them no name without /proc): a
    // file of a name of its own, renamed to the record's name without replacing anything.
    const std::string temporary = fmt::format(".{}.{}.tmp", kStagedRecordName, ::getpid());
    record_.reset(::openat(stage_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!record_) return std::unexpected(failed_in_folder(stage_fd, errno));
    auto made = thing_at(record_.get(), "");
    if (!made) return std::unexpected(made.error());
    if (auto noted = note_made(Made{stage_folder_, temporary, made->identity, false}, temporary); !noted) {
      return std::unexpected(noted.error());
    }
    record_temporary_ = temporary;
  }
  auto written = thing_at(record_.get(), "");
  if (!written) return std::unexpected(written.error());
  record_identity_ = written->identity;
  if (!write_all(record_.get(), record_bytes_)) return std::unexpected(errno);
  return {};
}

std::expected<void, int> StageWrites::write_record(std::string_view bytes) {
  auto stage = reach(stage_folder_);
  if (!stage) return std::unexpected(stage.error());
  record_bytes_ = std::string(bytes);
  return write_record_beside(*stage, true);
}

std::expected<void, int> StageWrites::name_record(int stage_fd) {
  if (!record_) return std::unexpected(EBADF);
  const std::string record_name(kStagedRecordName);
  int placed = 0;
  if (!record_temporary_) {
    const std::string unnamed = fmt::format("/proc/self/fd/{}", record_.get());
    placed = ::linkat(AT_FDCWD, unnamed.c_str(), stage_fd, record_name.c_str(), AT_SYMLINK_FOLLOW);
    if (placed != 0 && errno == ENOENT) {
      // Unnamed files this system gives no name to: written again under a name of its
      // own, which is on the disk before it is renamed, as the flush put the first there.
      if (auto again = write_record_beside(stage_fd, false); !again) return again;
      if (::fdatasync(record_.get()) != 0) return std::unexpected(errno);
    }
  }
  if (record_temporary_) {
    placed = ::renameat2(stage_fd, record_temporary_->c_str(), stage_fd, record_name.c_str(), RENAME_NOREPLACE);
    // A filesystem that cannot rename without replacing: a second name, which never
    // replaces; the temporary one goes with the journal.
    if (placed != 0 && errno == EINVAL) {
      placed = ::linkat(stage_fd, record_temporary_->c_str(), stage_fd, record_name.c_str(), 0);
    } else if (placed == 0) {
      made_.pop_back();
    }
  }
  if (placed != 0) return std::unexpected(failed_in_folder(stage_fd, errno));
  made_.push_back(Made{stage_folder_, record_name, record_identity_, false, true});
  // What has the record's name is what was written: something else swapped onto the
  // temporary name on the way would now have it.
  auto named = thing_at(stage_fd, record_name.c_str());
  if (!named) return std::unexpected(named.error() == ENOENT ? kStageChanged : named.error());
  if (named->identity != record_identity_) {
    made_.pop_back();  // not this staging's record: it stays
    return std::unexpected(kStageChanged);
  }
  record_.reset();
  return {};
}

std::expected<void, int> StageWrites::make_durable() {
  if (!journal_) return std::unexpected(EBADF);
  if (auto written = write_journal(); !written) return written;
  // One call for the whole filesystem rather than one per file and folder: a world of many
  // small files would wait on the disk once for each.
  if (::syncfs(journal_.get()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> StageWrites::place_record() {
  auto stage = reach(stage_folder_);
  if (!stage) return std::unexpected(stage.error());
  if (auto placed = name_record(*stage); !placed) return placed;
  // The stage is whole: what is left of the staging's own is its temporary record name (on
  // a filesystem that could not rename it away), the journal and the private folder.
  made_.pop_back();
  for (std::size_t index = made_.size(); index-- > 0;) {
    const Made made = made_[index];
    if (!made.folder && made.parent == stage_folder_) (void)take_away(made);
  }
  (void)take_away_journal();
  (void)take_away_private_folder();
  made_.clear();
  return {};
}

std::expected<int, int> StageWrites::reach_private_folder() {
  if (private_) {
    if (auto aside = reach(*private_)) return aside;
  }
  // Not made (its name was taken as it was made, say) or not reachable: a new one.
  auto made = make_folder(stage_folder_, private_folder_name(), 0700);
  if (!made) return std::unexpected(made.error());
  private_ = *made;
  return reach(*private_);
}

bool StageWrites::take_away(const Made& made) {
  // Without a folder of its own to move it into first, only a folder goes, by its name (an
  // empty one alone can be removed so): a file at a name can be swapped for somebody else's
  // between the look and the removal, so it is left.
  auto aside = reach_private_folder();
  if (!aside) return made.folder && take_away_by_name(made);
  let_go_but(way_to(made.parent));
  auto parent = reach(made.parent);
  // The folder it was made in is not there as made: it is not there either.
  if (!parent) return parent.error() == kStageChanged && made.parent != stage_folder_;
  const std::string name = std::to_string(moved_aside_++);
  if (::renameat2(*parent, made.name.c_str(), *aside, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return true;
    if (errno == EINVAL) return made.folder && take_away_by_name(made);
    return false;
  }
  // Nothing but this staging acts in its private folder: what is seen there is what goes.
  auto found = thing_at(*aside, name.c_str());
  if (found && found->identity == made.identity &&
      ::unlinkat(*aside, name.c_str(), made.folder ? AT_REMOVEDIR : 0) == 0) {
    return true;
  }
  // Someone else's, or a folder of this staging's that something else was put into: back
  // to its name.
  (void)::renameat2(*aside, name.c_str(), *parent, made.name.c_str(), RENAME_NOREPLACE);
  return false;
}

bool StageWrites::take_away_by_name(const Made& made) {
  let_go_but(way_to(made.parent));
  auto parent = reach(made.parent);
  if (!parent) return false;
  // Nothing takes a name away only while it is a given thing, so the look comes just
  // before the removal.
  auto found = thing_at(*parent, made.name.c_str());
  if (!found) return found.error() == ENOENT;
  if (found->identity != made.identity) return false;
  return ::unlinkat(*parent, made.name.c_str(), made.folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
}

bool StageWrites::take_away_journal() {
  if (!journal_) return true;
  const Made journal{stage_folder_, std::string(kStageJournalName), journal_identity_, false, true};
  const bool gone = take_away(journal);
  // Closed only now: while it is there, the lock says whether a staging is under way.
  if (gone) journal_.reset();
  return gone;
}

bool StageWrites::take_away_private_folder() {
  if (!private_) return true;
  const Folder& folder = folders_[*private_];
  const Made made{folder.parent, folder.name, folder.identity, true, false};
  private_.reset();
  return take_away_by_name(made);
}

bool StageWrites::roll_back() {
  // A record written and not named goes with its descriptor.
  record_.reset();
  // Named on the disk first: a stop now leaves nothing the next staging cannot take back.
  if (journal_) (void)write_journal();
  // The way down to the folder last written into stays held (its folders are what was made,
  // wherever they were moved meanwhile); each removal lets go of the rest.
  // By index, on a copy: a private folder made on the way is noted at the end.
  bool whole = true;
  for (std::size_t index = made_.size(); index-- > 0;) {
    const Made made = made_[index];
    if (!made.journaled) continue;
    if (private_ && made.folder && made.identity == folders_[*private_].identity) continue;
    whole = take_away(made) && whole;
  }
  if (whole) whole = take_away_journal();
  whole = take_away_private_folder() && whole;
  // The staging folder and the folders above it that the staging made, once nothing of
  // the staging's is left in them.
  if (whole) {
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
      if (!made->journaled) (void)take_away_by_name(*made);
    }
  }
  made_.clear();
  journal_.reset();
  return whole;
}

void StageWrites::adopt(unique_fd journal, const MadeIdentity& journal_identity,
                        const std::vector<JournalEntry>& entries) {
  folders_.clear();
  made_.clear();
  unique_fd stage(::fcntl(stage_.nearest.get(), F_DUPFD_CLOEXEC, 0));
  auto found = thing_at(stage_.nearest.get(), "");
  folders_.push_back(
      Folder{0, {}, {}, found ? found->identity : MadeIdentity{}, found ? found->mount : 0, std::move(stage)});
  stage_folder_ = 0;
  files_ = 0;
  journal_ = std::move(journal);
  journal_identity_ = journal_identity;
  // What is noted from here on follows what is there, on a line of its own.
  if (const off_t end = ::lseek(journal_.get(), 0, SEEK_END); end > 0) {
    char last = '\n';
    if (::pread(journal_.get(), &last, 1, end - 1) == 1 && last != '\n') (void)write_all(journal_.get(), "\n");
  }
  std::map<std::string, std::size_t, std::less<>> folders_by_path{{"", 0}};
  for (const JournalEntry& entry : entries) {
    const std::size_t slash = entry.path.rfind('/');
    const std::string_view parent_path =
        slash == std::string::npos ? std::string_view() : std::string_view(entry.path).substr(0, slash);
    const std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    // Below a folder the staging did not make (the journal is cut short): not provably its.
    auto parent = folders_by_path.find(parent_path);
    if (parent == folders_by_path.end()) continue;
    made_.push_back(Made{parent->second, name, entry.identity, entry.folder, true});
    if (entry.folder) {
      folders_.push_back(Folder{parent->second, name, entry.path, entry.identity, 0, {}});
      folders_by_path.insert_or_assign(entry.path, folders_.size() - 1);
    }
  }
  // A private folder of this staging's own, named in the journal too: a stop now leaves
  // nothing the next staging cannot take back.
  if (auto private_folder = make_folder(stage_folder_, private_folder_name(), 0700)) private_ = *private_folder;
  (void)write_journal();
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

StoppedStaging take_back_stopped_staging(const StagingFolder& stage) {
  if (!stage.nearest || !stage.to_make.empty()) return StoppedStaging::none;
  const int folder = stage.nearest.get();
  // A stage that holds its record is whole, whatever journal a staging stopped at its very
  // end left beside it.
  if (auto record = thing_at(folder, std::string(kStagedRecordName).c_str()); record || record.error() != ENOENT) {
    return StoppedStaging::none;
  }
  const std::string journal_name(kStageJournalName);
  unique_fd journal(::openat(folder, journal_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!journal || ::fstat(journal.get(), &status) != 0 || !S_ISREG(status.st_mode)) return StoppedStaging::none;
  if (::flock(journal.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? StoppedStaging::under_way : StoppedStaging::none;
  }
  // What the journal does not prove the stopped staging made stays, for the player to see.
  if (auto journal_identity = thing_at(journal.get(), "")) {
    if (auto entries = read_stage_journal(journal.get(), journal_identity->identity.file.device)) {
      StageWrites writes(stage);
      writes.adopt(std::move(journal), journal_identity->identity, *entries);
      (void)writes.roll_back();
    }
  }
  journal.reset();
  auto has_entries = folder_has_entries(folder);
  return has_entries && !*has_entries ? StoppedStaging::taken_back : StoppedStaging::left;
}

}  // namespace vantrel::supervisor::world_import
