#include "supervisor/world_import/pick/reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "supervisor/files/open_below.hpp"
#include "supervisor/world_import/pick/listing.hpp"
#include "supervisor/world_import/pick/zip_pick.hpp"
#include "supervisor/world_import/refusals.hpp"

namespace vantrel::supervisor::world_import {

namespace wi = core::engine::world_import;

namespace {

bool is_single_file_backup(const PickSource& source, std::string_view entry_path) {
  return source.backup_path && entry_path == last_component(*source.backup_path);
}

// Opens the file of a single-file pick that holds the entry `entry_path`: the backup copy
// for its entry (only while it is the file that was listed), the picked file for any
// other. Only a regular file is read. The error is errno.
std::expected<unique_fd, int> open_single_file(const PickSource& source, std::string_view entry_path) {
  const bool backup = is_single_file_backup(source, entry_path);
  const std::string& path = backup ? *source.backup_path : source.path;
  unique_fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) return std::unexpected(errno);
  if (!S_ISREG(status.st_mode)) return std::unexpected(EINVAL);
  if (backup && source.backup_identity != FileIdentity{status.st_dev, status.st_ino}) return std::unexpected(ESTALE);
  return file;
}

// Reads up to `max_bytes` from `fd` into `out`.
bool read_first_bytes(int fd, std::uint64_t max_bytes, std::string& out) {
  out.clear();
  char chunk[65536];
  while (out.size() < max_bytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, max_bytes - out.size()));
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// Opens a file of a folder pick, a regular file only. An entry listed through a link is
// opened through its links and must still be the file it led to; any other entry is
// opened without following a link below the picked folder. The error is errno.
std::expected<unique_fd, int> open_folder_pick_file(const PickSource& source, int picked_fd,
                                                    const std::string& entry_path, PickFolderWay* way) {
  unique_fd file;
  const auto linked = source.linked.find(entry_path);
  constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  if (linked != source.linked.end()) {
    file.reset(::openat(picked_fd, entry_path.c_str(), kFileFlags | O_CLOEXEC));
    if (!file) return std::unexpected(errno);
  } else if (auto opened = way != nullptr ? way->open_file(picked_fd, path_names(entry_path), kFileFlags)
                                          : open_file_below(picked_fd, path_names(entry_path), kFileFlags)) {
    file = std::move(*opened);
  } else {
    return std::unexpected(opened.error());
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(errno);
  if (!S_ISREG(status.st_mode)) return std::unexpected(EINVAL);
  if (linked != source.linked.end() && linked->second != FileIdentity{status.st_dev, status.st_ino}) {
    return std::unexpected(ESTALE);
  }
  return file;
}

// The entry `path` of a folder or single-file pick, which this user may not open.
Unreadable unopenable_entry(const PickSource& source, const std::string& path) {
  const EntryName name = entry_name(source, path);
  bool behind_link = source.kind == PickSource::Kind::folder && source.linked.contains(path);
  if (source.kind == PickSource::Kind::single_file) {
    struct stat status {};
    behind_link = ::lstat(name.on_disk.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  }
  const ClosedPlace place = behind_link ? closed_on_the_way(name.on_disk) : ClosedPlace{name.on_disk, false};
  return Unreadable{name.shown, place.path, Unreadable::Kind::file, false, place.on_the_way ? Need::pass : Need::read};
}

}  // namespace

std::vector<Unreadable> unopenable_entries(const PickSource& source, int picked_fd,
                                           std::span<const std::string> paths) {
  std::vector<Unreadable> unopenable;
  if (source.kind == PickSource::Kind::zip) return unopenable;
  for (const std::string& path : paths) {
    if (source.unseen.contains(path)) continue;
    auto file = open_pick_file(source, picked_fd, path);
    if (!file && is_permission(file.error())) unopenable.push_back(unopenable_entry(source, path));
  }
  return unopenable;
}

wi::ImportRefusal unreadable_pick_refusal(std::vector<Unreadable> items) {
  std::sort(items.begin(), items.end(), [](const Unreadable& a, const Unreadable& b) { return a.path < b.path; });
  items.erase(std::unique(items.begin(), items.end(),
                          [](const Unreadable& a, const Unreadable& b) { return a.path == b.path; }),
              items.end());
  return unreadable_refusal(items);
}

EntryName entry_name(const PickSource& source, const std::string& entry_path) {
  if (source.kind == PickSource::Kind::folder) return {below(absolute_path(source.path), entry_path), entry_path};
  if (is_single_file_backup(source, entry_path)) return {absolute_path(*source.backup_path), entry_path};
  return {absolute_path(source.path), ""};
}

std::expected<unique_fd, int> PickFolderWay::open_file(int picked_fd, const std::vector<std::string>& names,
                                                       int flags) {
  if (names.empty()) return std::unexpected(EINVAL);
  const std::size_t folders = names.size() - 1;
  std::size_t held = 0;
  while (held < folders && held < names_.size() && names_[held] == names[held]) ++held;
  names_.resize(held);
  folders_.resize(held);
  for (; held < folders; ++held) {
    const int at = held == 0 ? picked_fd : folders_.back().get();
    unique_fd next(::openat(at, names[held].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    names_.push_back(names[held]);
    folders_.push_back(std::move(next));
  }
  const int at = folders == 0 ? picked_fd : folders_.back().get();
  unique_fd file(::openat(at, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::unexpected(errno);
  return file;
}

std::expected<unique_fd, int> open_pick_file(const PickSource& source, int picked_fd, const std::string& entry_path) {
  if (source.kind == PickSource::Kind::folder) return open_folder_pick_file(source, picked_fd, entry_path, nullptr);
  return open_single_file(source, entry_path);
}

std::expected<unique_fd, int> open_pick_file(const PickSource& source, int picked_fd, const std::string& entry_path,
                                             PickFolderWay& way) {
  if (source.kind == PickSource::Kind::folder) return open_folder_pick_file(source, picked_fd, entry_path, &way);
  return open_single_file(source, entry_path);
}

std::optional<wi::ImportRefusal> serve_file_requests(const PickSource& source, int picked_fd,
                                                     const std::vector<wi::FileRequest>& requests, wi::WorldPick& pick,
                                                     std::vector<Unreadable>& unreadable) {
  OpenZip archive;  // opened at the first file of the round that has to be read
  for (const wi::FileRequest& request : requests) {
    if (pick.contents.contains(request.path)) continue;
    if (auto unseen = source.unseen.find(request.path); unseen != source.unseen.end()) {
      unreadable.push_back(source.unreadable[unseen->second]);
      pick.contents.emplace(request.path, std::string());
      continue;
    }
    std::string bytes;
    if (source.kind == PickSource::Kind::zip) {
      auto found = source.zip_names.find(request.path);
      if (found == source.zip_names.end()) return pick_unreadable();
      if (!archive) {
        std::optional<FileIdentity> identity = source.zip_identity;
        auto opened = open_picked_zip(source.path, identity);
        if (!opened) return std::move(opened.error());
        archive = std::move(*opened);
      }
      auto read = read_zip_entry_start(archive.get(), found->second, request.max_bytes);
      if (!read) return pick_unreadable();
      bytes = std::move(*read);
    } else {
      auto file = open_pick_file(source, picked_fd, request.path);
      if (!file && is_permission(file.error())) {
        unreadable.push_back(unopenable_entry(source, request.path));
        pick.contents.emplace(request.path, std::string());
        continue;
      }
      if (!file) return read_failure(file.error());
      if (!read_first_bytes(file->get(), request.max_bytes, bytes)) return pick_unreadable();
    }
    pick.contents.emplace(request.path, std::move(bytes));
  }
  return std::nullopt;
}

}  // namespace vantrel::supervisor::world_import
