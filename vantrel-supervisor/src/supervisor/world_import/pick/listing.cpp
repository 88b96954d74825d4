#include "supervisor/world_import/pick/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/engine/import/world_paths.hpp"
#include "core/unicode.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/pick/zip_pick.hpp"
#include "supervisor/world_import/refusals.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

namespace {

constexpr std::string_view kBackupSuffix = ".bak";

bool is_plain_utf8_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         core::unicode::is_valid_utf8(name);
}

// What a file of a pick is that is neither a file nor a folder, as a note names it.
std::string_view special_file_kind(mode_t mode, bool link) {
  if (S_ISFIFO(mode)) return link ? "a link to a named pipe" : "a named pipe";
  if (S_ISSOCK(mode)) return link ? "a link to a socket" : "a socket";
  return link ? "a link to a device" : "a device";
}

// Lists what this user may not look into, at `path` of the pick (`on_disk` on the disk), as
// stand-ins: a folder's unseen files as one file in it; what a link leads to, not looked
// at, as a file at the link and one in it. `behind_link`: a link leads to it, so what to
// open up may lie elsewhere.
std::optional<wi::ImportRefusal> list_unseen(FolderWalk& walk, const std::string& path, const fs::path& on_disk,
                                             Unreadable::Kind kind, bool behind_link, bool link) {
  const std::size_t index = walk.unreadable.size();
  // Behind a link, a folder on the way may be what is closed: that folder is passed through.
  const ClosedPlace place = behind_link ? closed_on_the_way(on_disk) : ClosedPlace{on_disk, false};
  const Need need = place.on_the_way ? Need::pass : kind == Unreadable::Kind::folder ? Need::list : Need::read;
  walk.unreadable.push_back(Unreadable{path, place.path, kind, link, need});
  std::vector<std::string> stand_ins;
  if (kind != Unreadable::Kind::folder) stand_ins.push_back(path);
  if (kind != Unreadable::Kind::file) stand_ins.push_back(wi::join_path_text(path, kUnseenName));
  for (std::string& stand_in : stand_ins) {
    if (walk.entries.size() >= kMostPickedFiles) return too_many_files_error();
    walk.unseen.insert_or_assign(stand_in, index);
    walk.entries.push_back(wi::PickEntry{std::move(stand_in), 0});
  }
  return std::nullopt;
}

}  // namespace

fs::path absolute_path(std::string_view source) {
  if (source.starts_with('/')) return fs::path(source);
  std::error_code error;
  fs::path current = fs::current_path(error);
  return error ? fs::path(source) : current / fs::path(source);
}

fs::path below(const fs::path& picked, std::string_view path) { return path.empty() ? picked : picked / path; }

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::expected<ListedPick, wi::ImportRefusal> list_pick(std::string_view source,
                                                       const std::vector<FileIdentity>& stage_folders) {
  const std::string path(source);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::unexpected(is_permission(errno) ? unreachable_pick_error(source) : read_failure(errno));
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
    listed.source.unreadable = std::move(walk.unreadable);
    listed.source.unseen = std::move(walk.unseen);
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
      if (!is_permission(errno)) return std::unexpected(unreadable_link_error(backup_name, errno));
      // Leads into a folder closed to this user: the importer says whether the world needs it.
      listed.source.unseen.emplace(backup_name, listed.source.unreadable.size());
      const ClosedPlace place = closed_on_the_way(absolute_path(backup));
      listed.source.unreadable.push_back(Unreadable{backup_name, place.path, Unreadable::Kind::unknown, true,
                                                    place.on_the_way ? Need::pass : Need::read});
      listed.pick.entries.push_back(wi::PickEntry{backup_name, 0});
    } else if (S_ISREG(backup_status.st_mode)) {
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

wi::ImportRefusal with_left_out_told(const PickSource& source, wi::ImportRefusal refusal) {
  if (refusal.code == wi::ImportRefusalCode::no_world) {
    for (const std::string& note : source.left_out) refusal.message += " " + note;
  }
  return refusal;
}

std::optional<wi::ImportRefusal> world_import_walk(int folder_fd, std::string_view prefix, int depth,
                                                   std::string_view link_above, FolderWalk& walk) {
  // The listing gets a descriptor of its own: closing the listing closes it.
  unique_fd listing_fd(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listing_fd ? ::fdopendir(listing_fd.get()) : nullptr;
  if (listing == nullptr) {
    const int error = errno;
    // A folder below the picked one that may be listed but not looked into (read without
    // search) holds nothing that can be read: it is a stand-in, as one that cannot be
    // opened at all.
    if (is_permission(error) && !prefix.empty()) {
      return list_unseen(walk, std::string(prefix), below(walk.picked, prefix), Unreadable::Kind::folder,
                         !link_above.empty(), link_above == prefix);
    }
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
      // A folder that may be listed but not looked into: nothing in it can be read. The
      // picked folder itself holds nothing readable; any other is listed as a stand-in.
      if (is_permission(error) && prefix.empty()) return unreadable_error(walk.picked, prefix, error);
      if (is_permission(error)) {
        return list_unseen(walk, std::string(prefix), below(walk.picked, prefix), Unreadable::Kind::folder,
                           !link_above.empty(), link_above == prefix);
      }
      // Gone since the listing: nothing was left out.
      if (error != ENOENT) walk.left_out.unlookable.add(path, std::generic_category().message(error), here + name);
      continue;
    }
    // The entry itself, a link or not, is what a note counts.
    std::string key = fmt::format("{}:{}", status.st_dev, status.st_ino);
    const bool link = S_ISLNK(status.st_mode);
    // Only looked at, never opened: what a link leads to may be a pipe or a device.
    if (link && ::fstatat(folder_fd, name.c_str(), &status, 0) != 0) {
      const int error = errno;
      if (!is_permission(error)) return unreadable_link_error(path, error);
      if (auto refused = list_unseen(walk, path, below(walk.picked, path), Unreadable::Kind::unknown, true, true)) {
        return refused;
      }
      continue;
    }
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
        if (!is_permission(error)) {
          return link && !is_out_of_descriptors(error) ? unreadable_link_error(path, error)
                                                       : unreadable_error(below(walk.picked, path), path, error);
        }
        if (auto refused =
                list_unseen(walk, path, below(walk.picked, path), Unreadable::Kind::folder, !via.empty(), link)) {
          return refused;
        }
        continue;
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

}  // namespace vantrel::supervisor::world_import
