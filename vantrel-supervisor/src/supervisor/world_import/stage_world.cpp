#include "supervisor/world_import/stage_world.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/decimal_number.hpp"
#include "core/engine/import/world_paths.hpp"
#include "core/shell_word.hpp"
#include "core/unicode.hpp"
#include "core/zip_handles.hpp"
#include "supervisor/folder_has_entries.hpp"
#include "supervisor/open_below.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/staged_record.hpp"
#include "supervisor/write_all.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

namespace {

constexpr std::string_view kPickUnreadable =
    "Vantrel couldn't read what you picked. Check it's still there and try again.";
constexpr std::string_view kZipUnopenable = "This zip can't be opened. It may be incomplete; download it again.";
constexpr std::string_view kWorldUnclear = "Vantrel couldn't work out which world this is.";
constexpr std::string_view kNothingToCopy = "There is no world in what you picked.";
constexpr std::string_view kWorldTooLarge = "This world is larger than Vantrel can import (4 GB).";
constexpr std::string_view kFileGrew = "A file in the world is larger than it said it was. Download the world again.";
constexpr std::string_view kCopyUnsaved =
    "Vantrel couldn't save a copy of the world on this computer. Check there's free space and try again.";
constexpr std::string_view kZipEntryDamaged =
    "The zip is damaged: a file in it didn't match its checksum. Download it again.";

constexpr std::uint64_t kFolderCopyGrowth = 64 * 1024 * 1024;
constexpr std::string_view kBackupSuffix = ".bak";

wi::ImportRefusal staging_refusal(wi::ImportRefusalCode code, std::string_view message) {
  return wi::ImportRefusal{code, std::string(message)};
}
wi::ImportRefusal pick_unreadable() { return staging_refusal(wi::ImportRefusalCode::read_failed, kPickUnreadable); }
wi::ImportRefusal copy_unsaved() { return staging_refusal(wi::ImportRefusalCode::read_failed, kCopyUnsaved); }
// What was picked lies below a folder this user may not open.
wi::ImportRefusal unreachable_pick_error() {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         "Vantrel can't reach what you picked: you don't have permission to open a folder above it. "
                         "Copy the world into a folder of yours and pick the copy.");
}

bool is_permission(int error) { return error == EACCES || error == EPERM; }

// A picked path as the shell the player runs a command in finds it, wherever that is.
fs::path absolute_path(std::string_view source) {
  if (source.starts_with('/')) return fs::path(source);
  std::error_code error;
  fs::path current = fs::current_path(error);
  return error ? fs::path(source) : current / fs::path(source);
}

// `path` below the picked folder at `picked`.
fs::path below(const fs::path& picked, std::string_view path) { return path.empty() ? picked : picked / path; }

// The command that lets this user read `on_disk` and all below it: their own files are
// theirs to open up; another user's (root's, say) take sudo.
std::string read_access_command(const fs::path& on_disk) {
  struct stat status {};
  const bool own = ::stat(on_disk.c_str(), &status) == 0 && status.st_uid == ::geteuid();
  return fmt::format("{}chmod -R {}+rX {}", own ? "" : "sudo ", own ? "u" : "a",
                     core::shell_quoted(core::unicode::to_valid_utf8(on_disk.native())));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// How far a picked file may grow while it is copied: a world that is still being saved
// may have grown since it was listed.
std::uint64_t growth_allowance(std::uint64_t listed) {
  return std::max(saturating_add(listed, kFolderCopyGrowth), saturating_add(listed, listed));
}

// An open archive, read only; closing it closes its file too.
using OpenZip = core::ZipArchive;
using OpenZipEntry = core::ZipEntry;

// Opens the picked file as a zip archive: a file that cannot be opened, is no regular file
// or is no longer the file `identity` names (when it names one; else it is set) gives the
// read message, one that is no readable archive the zip message.
std::expected<OpenZip, wi::ImportRefusal> open_picked_zip(const std::string& path,
                                                          std::optional<FileIdentity>& identity) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::unexpected(pick_unreadable());
  const FileIdentity opened{status.st_dev, status.st_ino};
  if (identity && *identity != opened) return std::unexpected(pick_unreadable());
  identity = opened;
  int error = 0;
  zip_t* archive = zip_fdopen(fd.get(), ZIP_RDONLY, &error);
  if (archive == nullptr) return std::unexpected(staging_refusal(wi::ImportRefusalCode::read_failed, kZipUnopenable));
  (void)fd.release();  // the archive owns it now
  return OpenZip(archive);
}

// Whether the archiver recorded the entry as a symbolic link (a Unix file type).
bool is_zip_link(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

bool is_zip_signature(std::string_view first) {
  return first == std::string_view("PK\x03\x04", 4) || first == std::string_view("PK\x05\x06", 4);
}

// A zip entry's name as a pick path, or none when it would leave the world: a NUL, a
// leading "/", a leading "." part, a ".." part, or a part that is not UTF-8. Empty parts
// and later "." parts are dropped.
std::optional<std::string> normalise_zip_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  std::string normalised;
  bool first = true;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    start = slash + 1;
    if (first && part == ".") return std::nullopt;
    first = false;
    if (part == "..") return std::nullopt;
    if (!core::unicode::is_valid_utf8(part)) return std::nullopt;
    if (part.empty() || part == ".") continue;
    if (!normalised.empty()) normalised += '/';
    normalised += part;
  }
  return normalised;
}

// The last part of a path as the player wrote it, trailing slashes aside.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_plain_utf8_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         core::unicode::is_valid_utf8(name);
}

struct ListedPick {
  PickSource source;
  wi::WorldPick pick;
  unique_fd folder;  // a folder pick: the folder that was listed, which is read from
};

// Whether an entry's whole path is also the folder of another entry: no copy of the world
// could hold both, whichever came first.
bool uses_a_name_for_a_file_and_a_folder(const std::vector<wi::PickEntry>& entries) {
  std::unordered_set<std::string_view> folders;
  for (const wi::PickEntry& entry : entries) {
    const std::string_view path = entry.path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
  }
  return std::any_of(entries.begin(), entries.end(),
                     [&](const wi::PickEntry& entry) { return folders.contains(entry.path); });
}

std::expected<ListedPick, wi::ImportRefusal> list_zip_pick(std::string_view source) {
  std::optional<FileIdentity> identity;
  auto archive = open_picked_zip(std::string(source), identity);
  if (!archive) return std::unexpected(std::move(archive.error()));
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  if (count < 0) return std::unexpected(pick_unreadable());
  if (static_cast<std::uint64_t>(count) > kMostPickedFiles) return std::unexpected(too_many_files_error());

  ListedPick listed;
  listed.source.kind = PickSource::Kind::zip;
  listed.source.zip_identity = identity;
  listed.source.path = std::string(source);
  LeftOut zip_links;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_stat_index(archive->get(), index, 0, &status) != 0 || (status.valid & ZIP_STAT_NAME) == 0) {
      return std::unexpected(pick_unreadable());
    }
    const std::string_view name = status.name;
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    auto path = normalise_zip_name(name);
    if (!path) return std::unexpected(unsafe_zip_name_error());
    if (is_zip_link(archive->get(), index)) {
      // What a link leads to is not in the zip: staged, it would be a file holding a path.
      zip_links.add(*path, {}, *path);
      continue;
    }
    if (!listed.source.zip_names.try_emplace(*path, index).second) continue;  // the first one wins
    const std::uint64_t size = (status.valid & ZIP_STAT_SIZE) != 0 ? status.size : 0;
    listed.pick.entries.push_back(wi::PickEntry{std::move(*path), size});
  }
  if (uses_a_name_for_a_file_and_a_folder(listed.pick.entries)) return std::unexpected(file_and_folder_zip_error());
  if (zip_links.count() > 0)
    listed.source.left_out.push_back(zip_links_left_out_note(zip_links.count(), zip_links.first));
  const std::string stem = fs::path(std::string(last_component(source))).stem().string();
  if (core::unicode::is_valid_utf8(stem)) listed.pick.name = stem;
  return listed;
}

// What a file of a pick is that is neither a file nor a folder, as a note names it.
std::string_view special_file_kind(mode_t mode, bool link) {
  if (S_ISFIFO(mode)) return link ? "a link to a named pipe" : "a named pipe";
  if (S_ISSOCK(mode)) return link ? "a link to a socket" : "a socket";
  return link ? "a link to a device" : "a device";
}

std::expected<ListedPick, wi::ImportRefusal> list_pick(std::string_view source,
                                                       const std::vector<FileIdentity>& stage_folders) {
  const std::string path(source);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::unexpected(is_permission(errno) ? unreachable_pick_error() : pick_unreadable());
  }

  if (S_ISDIR(status.st_mode)) {
    unique_fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat picked {};
    if (!folder || ::fstat(folder.get(), &picked) != 0) {
      const int error = errno;
      return std::unexpected(unreadable_error(absolute_path(source), "", error));
    }
    FolderWalk walk;
    walk.stage_folders = stage_folders;
    walk.picked = absolute_path(source);
    const FileIdentity identity{picked.st_dev, picked.st_ino};
    if (std::find(stage_folders.begin(), stage_folders.end(), identity) != stage_folders.end()) {
      return std::unexpected(stage_inside_pick_error(""));
    }
    walk.ancestors.push_back(identity);
    if (auto refused = world_import_walk(folder.get(), "", 0, "", walk)) return std::unexpected(std::move(*refused));
    ListedPick listed;
    listed.folder = std::move(folder);
    listed.source.kind = PickSource::Kind::folder;
    listed.source.path = path;
    listed.source.linked = std::move(walk.linked);
    listed.source.left_out = left_out_notes(walk.left_out);
    listed.pick.entries = std::move(walk.entries);
    const std::string_view name = last_component(source);
    if (is_plain_utf8_name(name)) listed.pick.name = std::string(name);
    return listed;
  }

  char first[4] = {};
  ssize_t got = 0;
  if (unique_fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)); file) {
    got = ::read(file.get(), first, sizeof first);
  } else if (const int error = errno; is_permission(error)) {
    // Zip or world file, nothing of it can be read.
    return std::unexpected(unreadable_error(absolute_path(source), "", error));
  }
  if (got == 4 && is_zip_signature(std::string_view(first, 4))) return list_zip_pick(source);

  const std::string_view name = last_component(source);
  if (!is_plain_utf8_name(name)) return std::unexpected(pick_unreadable());
  ListedPick listed;
  listed.source.kind = PickSource::Kind::single_file;
  listed.source.path = path;
  listed.pick.entries.push_back(wi::PickEntry{std::string(name), static_cast<std::uint64_t>(status.st_size)});
  // The game's own backup of the file, taken as a pick of their folder takes it: a link
  // counts as what it leads to, and what is neither a file nor a folder is named.
  const std::string backup_name = std::string(name) + std::string(kBackupSuffix);
  std::string backup = path + std::string(kBackupSuffix);
  struct stat backup_status {};
  LeftOutOfPick left_out;
  if (::lstat(backup.c_str(), &backup_status) != 0) {
    if (errno != ENOENT) left_out.unlookable.add(backup_name, std::generic_category().message(errno), backup_name);
  } else {
    const bool link = S_ISLNK(backup_status.st_mode);
    if (link && ::stat(backup.c_str(), &backup_status) != 0) {
      return std::unexpected(unreadable_link_error(backup_name, errno));
    }
    if (S_ISREG(backup_status.st_mode)) {
      listed.pick.entries.push_back(wi::PickEntry{backup_name, static_cast<std::uint64_t>(backup_status.st_size)});
      listed.source.backup_path = std::move(backup);
      listed.source.backup_identity = FileIdentity{backup_status.st_dev, backup_status.st_ino};
    } else if (!S_ISDIR(backup_status.st_mode)) {
      left_out.special.add(backup_name, special_file_kind(backup_status.st_mode, link), backup_name);
    }
  }
  listed.source.left_out = left_out_notes(left_out);
  return listed;
}

// A refusal that finds no world in a pick that left something out says what: it may have
// been the world.
wi::ImportRefusal with_left_out_told(const PickSource& source, wi::ImportRefusal refusal) {
  if (refusal.code == wi::ImportRefusalCode::no_world) {
    for (const std::string& note : source.left_out) refusal.message += " " + note;
  }
  return refusal;
}

bool is_single_file_backup(const PickSource& source, std::string_view entry_path) {
  return source.backup_path && entry_path == last_component(*source.backup_path);
}

// Where an entry of the pick lies on the disk, and how it is named to the player: by its
// path in a picked folder; a picked file by nothing (it is what was picked) but its backup
// copy by its name.
struct EntryName {
  fs::path on_disk;
  std::string shown;
};
EntryName entry_name(const PickSource& source, const std::string& entry_path) {
  if (source.kind == PickSource::Kind::folder) return {below(absolute_path(source.path), entry_path), entry_path};
  if (is_single_file_backup(source, entry_path)) return {absolute_path(*source.backup_path), entry_path};
  return {absolute_path(source.path), ""};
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
                                                    const std::string& entry_path) {
  unique_fd file;
  const auto linked = source.linked.find(entry_path);
  if (linked != source.linked.end()) {
    file.reset(::openat(picked_fd, entry_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::unexpected(errno);
  } else if (auto opened = open_file_below(picked_fd, path_names(entry_path), O_RDONLY | O_NONBLOCK | O_NOCTTY)) {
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

// Opens the file of a folder or single-file pick that holds the entry `entry_path`.
std::expected<unique_fd, int> open_pick_file(const PickSource& source, int picked_fd, const std::string& entry_path) {
  if (source.kind == PickSource::Kind::folder) return open_folder_pick_file(source, picked_fd, entry_path);
  return open_single_file(source, entry_path);
}

// Reads the importer's file requests of one round. The archive of a zip pick is opened
// once for the round rather than once per file.
std::optional<wi::ImportRefusal> serve_file_requests(const PickSource& source, int picked_fd,
                                                     const std::vector<wi::FileRequest>& requests,
                                                     wi::WorldPick& pick) {
  OpenZip archive;  // opened at the first file of the round that has to be read
  for (const wi::FileRequest& request : requests) {
    if (pick.contents.contains(request.path)) continue;
    std::string bytes;
    if (source.kind == PickSource::Kind::zip) {
      auto found = source.zip_names.find(request.path);
      if (found == source.zip_names.end()) return pick_unreadable();
      if (!archive) {
        std::optional<FileIdentity> identity = source.zip_identity;
        auto opened = open_picked_zip(source.path, identity);
        if (!opened) return pick_unreadable();
        archive = std::move(*opened);
      }
      OpenZipEntry entry(zip_fopen_index(archive.get(), found->second, 0));
      if (!entry) return pick_unreadable();
      zip_stat_t status;
      zip_stat_init(&status);
      std::uint64_t want = request.max_bytes;
      if (zip_stat_index(archive.get(), found->second, 0, &status) == 0 && (status.valid & ZIP_STAT_SIZE) != 0) {
        want = std::min<std::uint64_t>(want, status.size);
      }
      // Reading stops at the declared size: the entry's checksum is checked when it is copied.
      std::string chunk(65536, '\0');
      while (bytes.size() < want) {
        const auto ask = static_cast<zip_uint64_t>(std::min<std::uint64_t>(chunk.size(), want - bytes.size()));
        const zip_int64_t got = zip_fread(entry.get(), chunk.data(), ask);
        if (got < 0) return pick_unreadable();
        if (got == 0) break;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
      }
    } else {
      auto file = open_pick_file(source, picked_fd, request.path);
      if (!file) {
        const EntryName name = entry_name(source, request.path);
        return unreadable_error(name.on_disk, name.shown, file.error());
      }
      if (!read_first_bytes(file->get(), request.max_bytes, bytes)) return pick_unreadable();
    }
    pick.contents.emplace(request.path, std::move(bytes));
  }
  return std::nullopt;
}

struct CheckedCopy {
  const wi::FileCopy* copy = nullptr;
  std::uint64_t listed_size = 0;
};

std::expected<std::vector<CheckedCopy>, wi::ImportRefusal> check_plan(const wi::StagePlan& plan,
                                                                      const wi::WorldPick& pick) {
  if (plan.copies.empty()) return std::unexpected(staging_refusal(wi::ImportRefusalCode::no_world, kNothingToCopy));
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  sizes.reserve(pick.entries.size());
  for (const wi::PickEntry& entry : pick.entries) sizes.try_emplace(entry.path, entry.size);

  std::vector<CheckedCopy> checked;
  checked.reserve(plan.copies.size());
  std::unordered_set<std::string> targets;
  std::uint64_t total = 0;
  for (const wi::FileCopy& copy : plan.copies) {
    auto entry = sizes.find(copy.from);
    if (entry == sizes.end() || !wi::is_safe_world_path(copy.to)) return std::unexpected(unsafe_world_file_error());
    std::string folded = copy.to;
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Windows and macOS folders do not tell these names apart.
    if (!targets.insert(std::move(folded)).second) return std::unexpected(unsafe_world_file_error());
    total = saturating_add(total, entry->second);
    checked.push_back(CheckedCopy{&copy, entry->second});
  }
  if (total > kLargestWorldBytes) {
    return std::unexpected(staging_refusal(wi::ImportRefusalCode::too_large, kWorldTooLarge));
  }
  if (plan.present.empty()) return std::unexpected(unsafe_world_file_error());
  for (const std::string& pattern : plan.present) {
    if (!wi::is_safe_present_pattern(pattern)) return std::unexpected(unsafe_world_file_error());
  }
  for (const wi::IniEdit& edit : plan.ini) {
    if (!wi::is_safe_ini_edit(edit)) return std::unexpected(unsafe_world_file_error());
  }
  for (const wi::JsonEdit& edit : plan.json) {
    if (!wi::is_safe_json_edit(edit)) return std::unexpected(unsafe_world_file_error());
  }
  return checked;
}

void emit_progress(const CopyProgress& progress) {
  if (progress.emit != nullptr && *progress.emit) {
    (*progress.emit)(wi::import_event::Progress{"copy", progress.received, progress.total});
  }
}

// Adds one copied chunk of the current file to the counts; a report every 8 MiB of it.
void count_copied(CopyProgress& progress, std::uint64_t bytes) {
  progress.received = saturating_add(progress.received, bytes);
  progress.since_report += bytes;
  if (progress.since_report >= kProgressStep) {
    progress.since_report = 0;
    emit_progress(progress);
  }
}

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

// What one staging writes, all of it below the staging folder that was opened and checked
// before the pick was looked at: whatever its path comes to lead to meanwhile, nothing is
// made or taken away through it again. What was made is remembered, so that a failure
// takes away exactly that.
class StageWrites {
 public:
  explicit StageWrites(const StagingFolder& stage) : stage_(stage) {}

  // Makes the staging folder, as far as it is not there, and its `files` folder, new.
  [[nodiscard]] bool open() {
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

  // A new file at `to` below `files`, its folders made as needed.
  [[nodiscard]] std::expected<unique_fd, int> create_file(const std::string& to) {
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

  // Writes the record beside `files` under a name of its own and renames it into place, so
  // that it is there whole or not at all.
  [[nodiscard]] bool write_record(std::string_view bytes) {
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

  // Takes away what this staging made, the newest first, each below the folder it was made
  // in: a file or a folder swapped for a link meanwhile is not followed, and a folder that
  // something else was put into stays. Failures are passed over.
  void roll_back() {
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

 private:
  struct Made {
    std::string path;  // below the staging folder
    bool folder = false;
  };
  const StagingFolder& stage_;
  std::size_t made_above_ = 0;  // how many of the staging folder's missing names this staging made
  unique_fd made_stage_;        // the staging folder when this staging made it
  int stage_fd_ = -1;
  unique_fd files_;
  std::vector<Made> made_;  // below the staging folder, in the order they were made
  unique_fd parent_;        // the folder of the last file made, and its path below `files`
  std::string parent_path_;
};

// The note that a copy the world is whole without was left out, since it cannot be read.
std::string unreadable_copy_note(const EntryName& name, int error) {
  const std::string shown =
      name.shown.empty() ? core::unicode::to_valid_utf8(name.on_disk.filename().native()) : name.shown;
  if (is_permission(error)) {
    return fmt::format(
        "Vantrel left out \"{}\", which the world doesn't need: you don't have permission to read it. To bring it "
        "along, run this and import again: {}",
        shown, read_access_command(name.on_disk));
  }
  return fmt::format("Vantrel left out \"{}\", which the world doesn't need: it couldn't be read ({}).", shown,
                     std::generic_category().message(error));
}

// Copies every checked file into the staging folder's `files/`, then writes the record. A
// copy the world is whole without that cannot be opened is left out, named in `notes`.
std::optional<wi::ImportRefusal> copy_world(const PickSource& source, int picked_fd, StageWrites& writes,
                                            const std::vector<CheckedCopy>& copies, const wi::Staged& record,
                                            CopyProgress& progress, std::vector<std::string>& notes) {
  OpenZip archive;
  if (source.kind == PickSource::Kind::zip) {
    std::optional<FileIdentity> identity = source.zip_identity;
    auto opened = open_picked_zip(source.path, identity);
    if (!opened) return pick_unreadable();
    archive = std::move(*opened);
  }
  std::vector<char> buffer(kPickCopyChunk, '\0');
  if (!writes.open()) return copy_unsaved();

  for (const CheckedCopy& checked : copies) {
    const wi::FileCopy& copy = *checked.copy;
    progress.since_report = 0;

    // The picked file first: one the world is whole without is left out before anything
    // is made for it.
    unique_fd in;
    if (source.kind != PickSource::Kind::zip) {
      auto opened = open_pick_file(source, picked_fd, copy.from);
      if (!opened) {
        const EntryName name = entry_name(source, copy.from);
        if (!copy.optional) return unreadable_error(name.on_disk, name.shown, opened.error());
        notes.push_back(unreadable_copy_note(name, opened.error()));
        progress.total -= std::min(progress.total, checked.listed_size);
        continue;
      }
      in = std::move(*opened);
    }
    auto created = writes.create_file(copy.to);
    if (!created) return copy_unsaved();
    unique_fd out = std::move(*created);

    std::optional<wi::ImportRefusal> failed;
    if (source.kind == PickSource::Kind::zip) {
      OpenZipEntry entry;
      if (auto found = source.zip_names.find(copy.from); found != source.zip_names.end()) {
        entry.reset(zip_fopen_index(archive.get(), found->second, 0));
      }
      if (!entry) {
        failed = pick_unreadable();
      } else {
        auto copied = copy_picked_file(
            [&](std::span<char> into) -> ssize_t {
              const zip_int64_t got = zip_fread(entry.get(), into.data(), into.size());
              return got < 0 ? -1 : static_cast<ssize_t>(got);
            },
            out.get(), checked.listed_size, buffer, progress);
        if (!copied) {
          switch (copied.error()) {
            case CopyFailure::read:
              failed = staging_refusal(wi::ImportRefusalCode::read_failed, kZipEntryDamaged);
              break;
            case CopyFailure::too_large: failed = staging_refusal(wi::ImportRefusalCode::too_large, kFileGrew); break;
            // The zip is sound; this computer had no room for what came out of it.
            case CopyFailure::write: failed = copy_unsaved(); break;
          }
        }
      }
    } else {
      auto copied =
          copy_picked_file_keeping_holes(in.get(), out.get(), growth_allowance(checked.listed_size), buffer, progress);
      if (!copied) {
        switch (copied.error()) {
          case CopyFailure::read: failed = pick_unreadable(); break;
          case CopyFailure::too_large: failed = staging_refusal(wi::ImportRefusalCode::too_large, kFileGrew); break;
          case CopyFailure::write: failed = copy_unsaved(); break;
        }
      }
    }
    // A failed copy's file goes with the rest of the staging.
    if (!failed && ::close(out.release()) != 0) failed = copy_unsaved();
    if (failed) return failed;
    emit_progress(progress);
  }

  if (!writes.write_record(write_staged_record(record))) return copy_unsaved();
  return std::nullopt;
}

}  // namespace

wi::ImportRefusal too_many_files_error() {
  return staging_refusal(wi::ImportRefusalCode::too_large,
                         "What you picked holds too many files to be one world. Pick the world's folder, or a zip "
                         "of it.");
}

wi::ImportRefusal unsafe_zip_name_error() {
  return staging_refusal(wi::ImportRefusalCode::unsafe_path,
                         "The zip has a file whose name would place it outside the world, so Vantrel hasn't used it.");
}

wi::ImportRefusal file_and_folder_zip_error() {
  return staging_refusal(wi::ImportRefusalCode::unsafe_path,
                         "The zip uses one name for both a file and a folder, so Vantrel hasn't used it.");
}

wi::ImportRefusal unsafe_world_file_error() {
  return staging_refusal(wi::ImportRefusalCode::unsafe_path,
                         "This world has a file Vantrel cannot place safely inside the server's folder.");
}

wi::ImportRefusal too_many_names_error() {
  return staging_refusal(
      wi::ImportRefusalCode::too_large,
      fmt::format("Vantrel read {} names in what you picked, links followed, without coming to its end: that is more "
                  "than one world holds. Pick the world's folder, or a zip of it.",
                  core::grouped_decimal(kMostNamesLookedAt)));
}

wi::ImportRefusal unreadable_error(const fs::path& on_disk, std::string_view shown, int error) {
  if (!is_permission(error)) return pick_unreadable();
  const std::string what =
      shown.empty() ? std::string("what you picked") : fmt::format("\"{}\" in what you picked", shown);
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         fmt::format("Vantrel can't read {}: you don't have permission to. A server that ran as "
                                     "another user may have written it. To let yourself read it, run this and import "
                                     "again: {}",
                                     what, read_access_command(on_disk)));
}

wi::ImportRefusal unreadable_link_error(std::string_view link, int error) {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         fmt::format("The link \"{}\" in what you picked leads to something Vantrel can't read ({}). "
                                     "Check that what it leads to is there (on a disk that is connected, say) and try "
                                     "again.",
                                     link, std::generic_category().message(error)));
}

wi::ImportRefusal link_loop_error(std::string_view link) {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         fmt::format("The link \"{}\" in what you picked leads back into a folder that holds it, so "
                                     "Vantrel can't copy the world through it. Pick the folder it leads to instead, or "
                                     "remove the link.",
                                     link));
}

wi::ImportRefusal stage_inside_pick_error(std::string_view link) {
  constexpr std::string_view kAdvice =
      "and Vantrel never writes into what it imports from. Choose a staging folder outside it.";
  if (link.empty()) {
    return staging_refusal(wi::ImportRefusalCode::unsafe_path,
                           fmt::format("The staging folder lies inside what you picked, {}", kAdvice));
  }
  return staging_refusal(
      wi::ImportRefusalCode::unsafe_path,
      fmt::format("The staging folder lies inside the folder that the link \"{}\" in what you picked leads to, {}",
                  link, kAdvice));
}

std::string zip_links_left_out_note(std::size_t count, std::string_view first) {
  return fmt::format(
      "Vantrel left out {} in the zip ({}\"{}\"): a zip holds where a link leads, not what it leads "
      "to. Pick the world's folder instead to bring that along.",
      count == 1 ? std::string("1 link") : fmt::format("{} links", count), count == 1 ? "" : "the first is ", first);
}

std::optional<wi::ImportRefusal> world_import_walk(int folder_fd, std::string_view prefix, int depth,
                                                   std::string_view link_above, FolderWalk& walk) {
  // The listing gets a descriptor of its own: closing the listing closes it.
  unique_fd listing_fd(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listing_fd ? ::fdopendir(listing_fd.get()) : nullptr;
  if (listing == nullptr) {
    const int error = errno;
    return unreadable_error(below(walk.picked, prefix), prefix, error);
  }
  (void)listing_fd.release();
  // What is left out is counted by what it is on the disk: the folder listed and its name.
  const std::string here = walk.ancestors.empty()
                               ? std::string()
                               : fmt::format("{}:{}/", walk.ancestors.back().device, walk.ancestors.back().inode);
  std::vector<std::string> names;
  std::optional<wi::ImportRefusal> crowded;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Every name read counts, however often links lead back to its folder, and is held
    // until the folders below it are listed.
    if (walk.names_left == 0) {
      crowded = too_many_names_error();
      break;
    }
    --walk.names_left;
    if (!core::unicode::is_valid_utf8(name)) {
      walk.left_out.not_utf8.add(wi::join_path_text(prefix, core::unicode::to_valid_utf8(name)), {},
                                 here + std::string(name));
      continue;
    }
    // One folder's names are held at once; a folder with more than a world's worth of
    // entries is refused before they fill memory.
    if (names.size() >= kMostPickedFiles) {
      crowded = too_many_files_error();
      break;
    }
    names.emplace_back(name);
  }
  ::closedir(listing);
  if (crowded) return crowded;
  std::sort(names.begin(), names.end());

  const auto holds_stage = [&walk](const struct stat& folder) {
    return std::find(walk.stage_folders.begin(), walk.stage_folders.end(),
                     FileIdentity{folder.st_dev, folder.st_ino}) != walk.stage_folders.end();
  };
  for (const std::string& name : names) {
    const std::string path = wi::join_path_text(prefix, name);
    struct stat status {};
    if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      // A folder that may be listed but not looked into: nothing in it can be read.
      if (is_permission(error)) return unreadable_error(below(walk.picked, prefix), prefix, error);
      // Gone since the listing: nothing was left out.
      if (error != ENOENT) walk.left_out.unlookable.add(path, std::generic_category().message(error), here + name);
      continue;
    }
    // The entry itself, a link or not, is what a note counts.
    std::string key = fmt::format("{}:{}", status.st_dev, status.st_ino);
    const bool link = S_ISLNK(status.st_mode);
    // Only looked at, never opened: what a link leads to may be a pipe or a device.
    if (link && ::fstatat(folder_fd, name.c_str(), &status, 0) != 0) return unreadable_link_error(path, errno);
    const std::string_view via = link ? std::string_view(path) : link_above;  // the link that leads here
    if (S_ISDIR(status.st_mode)) {
      if (link && holds_stage(status)) return stage_inside_pick_error(via);
      if (depth + 1 > kDeepestPickedFolder) {
        walk.left_out.too_deep.add(path, {}, std::move(key));
        continue;
      }
      if (!via.empty()) {
        if (walk.folders_below_links_left == 0) return too_many_files_error();
        --walk.folders_below_links_left;
      }
      unique_fd inner(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
      struct stat opened {};
      if (!inner || ::fstat(inner.get(), &opened) != 0) {
        const int error = errno;
        return link ? unreadable_link_error(path, error) : unreadable_error(below(walk.picked, path), path, error);
      }
      if (holds_stage(opened)) return stage_inside_pick_error(via);
      const FileIdentity identity{opened.st_dev, opened.st_ino};
      if (link && std::find(walk.ancestors.begin(), walk.ancestors.end(), identity) != walk.ancestors.end()) {
        return link_loop_error(path);
      }
      walk.ancestors.push_back(identity);
      auto refused = world_import_walk(inner.get(), path, depth + 1, via, walk);
      walk.ancestors.pop_back();
      if (refused) return refused;
    } else if (S_ISREG(status.st_mode)) {
      if (walk.entries.size() >= kMostPickedFiles) return too_many_files_error();
      walk.entries.push_back(wi::PickEntry{path, static_cast<std::uint64_t>(status.st_size)});
      if (!via.empty()) walk.linked.insert_or_assign(path, FileIdentity{status.st_dev, status.st_ino});
    } else {
      walk.left_out.special.add(path, special_file_kind(status.st_mode, link), std::move(key));
    }
  }
  return std::nullopt;
}

void LeftOut::add(std::string_view path, std::string_view what, std::string key) {
  if (!keys.insert(std::move(key)).second) return;
  if (keys.size() == 1) {
    first = std::string(path);
    first_what = std::string(what);
  }
}

std::vector<std::string> left_out_notes(const LeftOutOfPick& left_out) {
  std::vector<std::string> notes;
  if (const LeftOut& special = left_out.special; special.count() == 1) {
    notes.push_back(fmt::format("Vantrel left out \"{}\", which is {}: only files and folders are copied.",
                                special.first, special.first_what));
  } else if (special.count() > 1) {
    notes.push_back(
        fmt::format("Vantrel left out {} entries that are neither files nor folders (the first is \"{}\", {}): only "
                    "files and folders are copied.",
                    special.count(), special.first, special.first_what));
  }
  if (const LeftOut& deep = left_out.too_deep; deep.count() == 1) {
    notes.push_back(fmt::format(
        "Vantrel left out the folder \"{}\": it lies more than {} folders below what you picked. Pick a folder "
        "nearer to the world.",
        deep.first, kDeepestPickedFolder));
  } else if (deep.count() > 1) {
    notes.push_back(fmt::format(
        "Vantrel left out {} folders that lie more than {} folders below what you picked (the first is \"{}\"). "
        "Pick a folder nearer to the world.",
        deep.count(), kDeepestPickedFolder, deep.first));
  }
  if (const LeftOut& names = left_out.not_utf8; names.count() == 1) {
    notes.push_back(fmt::format("Vantrel left out \"{}\": its name is not valid UTF-8.", names.first));
  } else if (names.count() > 1) {
    notes.push_back(fmt::format("Vantrel left out {} entries whose names are not valid UTF-8 (the first is \"{}\").",
                                names.count(), names.first));
  }
  if (const LeftOut& unlookable = left_out.unlookable; unlookable.count() == 1) {
    notes.push_back(fmt::format("Vantrel left out \"{}\", which it could not look at ({}).", unlookable.first,
                                unlookable.first_what));
  } else if (unlookable.count() > 1) {
    notes.push_back(fmt::format("Vantrel left out {} entries it could not look at (the first is \"{}\": {}).",
                                unlookable.count(), unlookable.first, unlookable.first_what));
  }
  return notes;
}

std::expected<void, CopyFailure> copy_picked_file(const std::function<ssize_t(std::span<char>)>& read_chunk,
                                                  int target_fd, std::uint64_t allowance, std::span<char> buffer,
                                                  CopyProgress& progress) {
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t got = read_chunk(buffer);
    if (got < 0) return std::unexpected(CopyFailure::read);
    if (got == 0) return {};
    copied = saturating_add(copied, static_cast<std::uint64_t>(got));
    if (copied > allowance) return std::unexpected(CopyFailure::too_large);
    if (!write_all(target_fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return std::unexpected(CopyFailure::write);
    }
    count_copied(progress, static_cast<std::uint64_t>(got));
  }
}

std::expected<void, CopyFailure> copy_picked_file_keeping_holes(int source_fd, int target_fd, std::uint64_t allowance,
                                                                std::span<char> buffer, CopyProgress& progress) {
  const auto failed_on = [](int error) {
    const bool target_full = error == ENOSPC || error == EFBIG || error == EDQUOT;
    return std::unexpected(target_full ? CopyFailure::write : CopyFailure::read);
  };
  bool in_kernel = true;
  std::uint64_t at = 0;  // how far the file is copied, holes included
  for (;;) {
    // The next run of data and where it ends. A filesystem that cannot tell holes from
    // data has one run, to the end of the file.
    off_t data = ::lseek(source_fd, static_cast<off_t>(at), SEEK_DATA);
    off_t hole = data;
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole, or nothing, from here on
    if (data < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
      data = static_cast<off_t>(at);
      hole = std::numeric_limits<off_t>::max();
    } else if (data < 0 || (hole = ::lseek(source_fd, data, SEEK_HOLE)) < 0) {
      return std::unexpected(CopyFailure::read);
    }
    if (static_cast<std::uint64_t>(data) > allowance) return std::unexpected(CopyFailure::too_large);
    count_copied(progress, static_cast<std::uint64_t>(data) - at);
    at = static_cast<std::uint64_t>(data);
    while (at < static_cast<std::uint64_t>(hole)) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(hole) - at));
      ssize_t got = 0;
      if (in_kernel) {
        off_t from = static_cast<off_t>(at);
        off_t to = static_cast<off_t>(at);
        got = ::copy_file_range(source_fd, &from, target_fd, &to, want, 0);
        if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          in_kernel = false;  // these two filesystems cannot: the same steps through the buffer
          continue;
        }
      } else {
        got = ::pread(source_fd, buffer.data(), want, static_cast<off_t>(at));
        if (got > 0) {
          for (std::size_t written = 0; written < static_cast<std::size_t>(got);) {
            const ssize_t put = ::pwrite(target_fd, buffer.data() + written, static_cast<std::size_t>(got) - written,
                                         static_cast<off_t>(at + written));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return std::unexpected(CopyFailure::write);
            written += static_cast<std::size_t>(put);
          }
        }
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return failed_on(errno);
      if (got == 0 && in_kernel) {
        in_kernel = false;  // some filesystems copy nothing where there are bytes: read them
        continue;
      }
      if (got == 0) break;  // the file ended early: it shrank while it was copied
      at = saturating_add(at, static_cast<std::uint64_t>(got));
      if (at > allowance) return std::unexpected(CopyFailure::too_large);
      count_copied(progress, static_cast<std::uint64_t>(got));
    }
    if (at < static_cast<std::uint64_t>(hole)) break;
  }
  // A hole at the end is a length, not bytes.
  struct stat status {};
  if (::fstat(source_fd, &status) != 0) return std::unexpected(CopyFailure::read);
  const auto length = static_cast<std::uint64_t>(status.st_size);
  if (length > at) {
    if (length > allowance) return std::unexpected(CopyFailure::too_large);
    if (::ftruncate(target_fd, status.st_size) != 0) return failed_on(errno);
    count_copied(progress, length - at);
  }
  return {};
}

StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                          const fs::path& stage, const wi::ImportOptions& options, const wi::EmitImportEvent& emit,
                          std::span<const wi::WorldImporter> importers) {
  return stage_world(descriptor, source, open_staging_folder(stage), options, emit, importers);
}

StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                          StagingFolder stage, const wi::ImportOptions& options, const wi::EmitImportEvent& emit,
                          std::span<const wi::WorldImporter> importers) {
  const wi::WorldImporter* importer = wi::find_world_importer(importers, descriptor.id);
  if (importer == nullptr) {
    return staging_refusal(wi::ImportRefusalCode::no_importer,
                           fmt::format("Vantrel can't import worlds for {} yet.",
                                       descriptor.name.empty() ? descriptor.id : descriptor.name));
  }

  auto listed = list_pick(source, stage.holding);
  if (!listed) return std::move(listed.error());
  const PickSource& pick_source = listed->source;
  wi::WorldPick& pick = listed->pick;
  const unique_fd& picked_fd = listed->folder;

  wi::StagePlan plan;
  for (int calls = 0;;) {
    wi::ImportOutcome outcome = importer->import_world(pick, options);
    if (auto* refuse = std::get_if<wi::import_outcome::Refuse>(&outcome)) {
      return with_left_out_told(pick_source, std::move(refuse->refusal));
    }
    if (auto* choose = std::get_if<wi::import_outcome::Choose>(&outcome)) return std::move(choose->candidates);
    if (auto* staged = std::get_if<wi::import_outcome::Stage>(&outcome)) {
      plan = std::move(staged->plan);
      break;
    }
    const auto& requests = std::get<wi::import_outcome::NeedFiles>(outcome).requests;
    if (auto refused = serve_file_requests(pick_source, picked_fd.get(), requests, pick)) return std::move(*refused);
    if (++calls == kMostImporterCalls) return staging_refusal(wi::ImportRefusalCode::read_failed, kWorldUnclear);
  }

  auto checked = check_plan(plan, pick);
  if (!checked) return with_left_out_told(pick_source, std::move(checked.error()));

  CopyProgress progress;
  progress.emit = &emit;
  for (const CheckedCopy& copy : *checked) progress.total = saturating_add(progress.total, copy.listed_size);
  emit_progress(progress);

  const wi::Staged record{
      .format = wi::kStagedFormat,
      .game = descriptor.id,
      .world = plan.world,
      .present = plan.present,
      .ini = plan.ini,
      .json = plan.json,
  };
  StageWrites writes(stage);
  std::vector<std::string> left_out_copies;
  if (auto failed = copy_world(pick_source, picked_fd.get(), writes, *checked, record, progress, left_out_copies)) {
    writes.roll_back();
    return std::move(*failed);
  }
  plan.warnings.insert(plan.warnings.end(), pick_source.left_out.begin(), pick_source.left_out.end());
  plan.warnings.insert(plan.warnings.end(), left_out_copies.begin(), left_out_copies.end());
  return plan;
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
