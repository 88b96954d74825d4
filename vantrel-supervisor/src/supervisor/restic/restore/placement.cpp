#include "supervisor/restic/restore/placement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup/world_folders.hpp"
#include "supervisor/files/open_below.hpp"
#include "supervisor/restic/restore/folders.hpp"
#include "supervisor/restic/restore/journal.hpp"
#include "supervisor/restic/restore/paths.hpp"
#include "supervisor/restic/restore/settle.hpp"
#include "supervisor/restic/restore/steps.hpp"
#include "supervisor/restic/save_paths_record.hpp"
#include "supervisor/restic/tree_copy.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// The system's own files in a server folder: never taken from a snapshot. The folder's
// lock in particular is held while the restore runs; a copy renamed over it would let a
// second run take the folder.
constexpr std::array<std::string_view, 4> placement_own_files = {restore_journal_name, ".vantrel-restore.json",
                                                                 ".vantrel-server.lock", ".vantrel-server-owner"};

struct PlacedUnit {
  RestoreUnit unit;
  std::int64_t depth = 0;  // folders between the snapshot's root and the unit
  bool world = false;
  bool staged = false;          // its new copy was made
  std::vector<fs::path> links;  // links made in the new copy, where they were made
};

struct Placement {
  fs::path scratch;
  fs::path server_dir;
  std::optional<std::uint64_t> folder_device;
  std::set<std::string> worlds;    // paths replaced whole even over a folder
  std::set<std::string> reserved;  // staged and aside names the plan took
  std::vector<PlacedUnit> units;
};

bool placement_is_within(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The folders on the way to `path` in the server folder are real folders (or missing).
bool placement_folders_real(const fs::path& server_dir, std::string_view path) {
  fs::path folder = server_dir;
  const auto names = path_names(path);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    folder /= names[i];
    const auto seen = journal_examine(folder);
    if (!seen) return errno == ENOENT;
    if (!S_ISDIR(seen->st_mode)) return false;
  }
  return true;
}

// The world of the snapshot: the Minecraft world folders of its level name and the save
// paths recorded in it or in the server folder. A path inside another one goes with it.
std::set<std::string> placement_worlds(const fs::path& scratch, const fs::path& server_dir) {
  std::vector<std::string> found = core::backup::world_dimension_dirs(world_name_from_properties(scratch));
  for (auto& path : read_save_paths_record(scratch)) found.push_back(std::move(path));
  for (auto& path : read_save_paths_record(server_dir)) found.push_back(std::move(path));
  std::set<std::string> worlds;
  for (const auto& path : found) {
    const bool inner = std::any_of(found.begin(), found.end(),
                                   [&](const std::string& other) { return placement_is_within(path, other); });
    if (!inner) worlds.insert(path);
  }
  return worlds;
}

std::expected<std::string, FolderError> placement_free_sibling(Placement& placement, const std::string& path,
                                                               std::string_view suffix) {
  for (int attempt = 1; attempt <= restore_copy_name_tries; ++attempt) {
    std::string candidate = restore_copy_name(path, suffix, attempt);
    if (placement.reserved.contains(candidate)) continue;
    if (journal_examine(journal_place(placement.server_dir, candidate)) || errno != ENOENT) continue;
    placement.reserved.insert(candidate);
    return candidate;
  }
  return std::unexpected(
      folder_error(std::make_error_code(std::errc::file_exists),
                   fmt::format("no free name beside {}", folder_path_text(journal_place(placement.server_dir, path)))));
}

std::expected<void, FolderError> placement_plan_unit(Placement& placement, const std::string& path, std::int64_t depth,
                                                     bool world) {
  PlacedUnit planned;
  planned.depth = depth;
  planned.world = world;
  planned.unit.path = path;
  auto staged = placement_free_sibling(placement, path, restoring_suffix);
  if (!staged) return std::unexpected(std::move(staged.error()));
  planned.unit.staged = std::move(*staged);
  if (const auto old = file_identity(journal_place(placement.server_dir, path))) {
    auto aside = placement_free_sibling(placement, path, replaced_suffix);
    if (!aside) return std::unexpected(std::move(aside.error()));
    planned.unit.aside = std::move(*aside);
    planned.unit.aside_identity = old;  // an aside keeps the old copy's identity
  }
  placement.units.push_back(std::move(planned));
  return {};
}

// Walks the snapshot: a world path, anything new, and anything that is not a folder on
// both sides is a unit; a folder on both sides is walked into.
std::expected<void, FolderError> placement_plan_level(Placement& placement, const std::string& folder,
                                                      std::int64_t depth) {
  const fs::path from = journal_place(placement.scratch, folder);
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entries(from, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    names.push_back(entries->path().filename().native());
  }
  if (error) return std::unexpected(folder_error(error, fmt::format("cannot list {}", folder_path_text(from))));
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    if (depth == 0 &&
        std::find(placement_own_files.begin(), placement_own_files.end(), name) != placement_own_files.end()) {
      continue;
    }
    // Backups leave these out; one that came all the same must not meet the plan's names.
    if (name.ends_with(restoring_suffix) || name.ends_with(replaced_suffix)) continue;
    const std::string path = folder.empty() ? name : folder + "/" + name;
    const auto seen = journal_examine(placement.scratch / path);
    if (!seen) {
      return std::unexpected(
          folder_error(journal_errno(), fmt::format("cannot examine {}", folder_path_text(placement.scratch / path))));
    }
    const bool is_folder = S_ISDIR(seen->st_mode);
    if (!is_folder && !S_ISREG(seen->st_mode) && !S_ISLNK(seen->st_mode)) continue;
    const bool world = placement.worlds.contains(path) && !S_ISLNK(seen->st_mode);
    if (!world && is_folder) {
      const auto there = journal_examine(placement.server_dir / path);
      if (there && S_ISDIR(there->st_mode)) {
        if (auto inner = placement_plan_level(placement, path, depth + 1); !inner) return inner;
        continue;
      }
    }
    if (auto planned = placement_plan_unit(placement, path, depth, world); !planned) return planned;
  }
  return {};
}

// Before the new copies are made: every unit, none with its copy's identity yet.
RestoreJournal placement_staging_journal(const Placement& placement) {
  RestoreJournal journal;
  journal.staging = true;
  journal.folder_device = placement.folder_device;
  for (const auto& planned : placement.units) journal.units.push_back(planned.unit);
  return journal;
}

// The units whose new copy was made, each with its identity.
RestoreJournal placement_journal(const Placement& placement, bool complete) {
  RestoreJournal journal;
  journal.complete = complete;
  journal.folder_device = placement.folder_device;
  for (const auto& planned : placement.units) {
    if (planned.staged) journal.units.push_back(planned.unit);
  }
  return journal;
}

std::expected<void, FolderError> placement_step(std::string_view step, const fs::path& path) {
  if (const std::error_code failed = restore_step(step, path)) {
    return std::unexpected(folder_error(failed, fmt::format("cannot {} {}", step, folder_path_text(path))));
  }
  return {};
}

// The old copy goes aside and the new one takes its place. A file the new one replaces
// keeps a second name as its aside, so that the path always holds a whole file, the old
// or the new; a folder moves aside first.
std::expected<void, FolderError> placement_swap(const Placement& placement, const PlacedUnit& planned) {
  const fs::path target = journal_place(placement.server_dir, planned.unit.path);
  const fs::path staged = journal_place(placement.server_dir, planned.unit.staged);
  if (planned.unit.aside) {
    const fs::path aside = journal_place(placement.server_dir, *planned.unit.aside);
    const auto old = journal_examine(target);
    const auto replacement = journal_examine(staged);
    if (auto stepped = placement_step("set aside", target); !stepped) return stepped;
    bool linked = false;
    if (old && replacement && !S_ISDIR(old->st_mode) && !S_ISDIR(replacement->st_mode)) {
      linked = ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), 0) == 0;
      // A file system without hard links sets the file aside by its name instead.
      if (!linked && errno != EPERM && errno != ENOTSUP && errno != EMLINK && errno != ENOSYS) {
        return std::unexpected(
            folder_error(journal_errno(), fmt::format("cannot keep {} aside", folder_path_text(target))));
      }
    }
    if (!linked && ::rename(target.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          folder_error(journal_errno(), fmt::format("cannot move {} aside", folder_path_text(target))));
    }
  }
  if (auto stepped = placement_step("place", target); !stepped) return stepped;
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    return std::unexpected(folder_error(
        journal_errno(), fmt::format("cannot move {} to {}", folder_path_text(staged), folder_path_text(target))));
  }
  return {};
}

// Every unit's new copy made empty beside it and recorded, then filled, then every unit in
// place, then the links that lead out of the folder dropped. Stops at the first failure.
std::expected<void, FolderError> placement_apply(Placement& placement) {
  for (auto& planned : placement.units) {
    const fs::path staged = journal_place(placement.server_dir, planned.unit.staged);
    auto started = start_tree_entry(placement.scratch / planned.unit.path, staged, planned.depth, planned.links);
    if (!started) return std::unexpected(std::move(started.error()));
    if (!*started) continue;
    planned.unit.staged_identity = file_identity(staged);
    if (!planned.unit.staged_identity) {
      return std::unexpected(folder_error(journal_errno(), fmt::format("cannot examine {}", folder_path_text(staged))));
    }
    planned.staged = true;
  }
  // From here on a repair knows each new copy by its identity, and removes it only while
  // it is that copy.
  if (auto recorded = write_restore_journal(placement.server_dir, placement_journal(placement, false)); !recorded) {
    return recorded;
  }
  for (auto& planned : placement.units) {
    if (!planned.staged) continue;
    const fs::path from = placement.scratch / planned.unit.path;
    auto filled =
        fill_tree_entry(from, journal_place(placement.server_dir, planned.unit.staged), planned.depth, planned.links);
    if (!filled) return filled;
    // The world's unpacked copy is not needed again; its room is.
    if (planned.world) (void)restore_remove_tree(from);
  }

  // The new copies reach the disk before any old one leaves its place.
  if (unique_fd folder(::open(placement.server_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
    (void)::syncfs(folder.get());
  }

  std::vector<fs::path> links;
  for (const auto& planned : placement.units) {
    if (!planned.staged) continue;
    if (auto swapped = placement_swap(placement, planned); !swapped) return swapped;
    const fs::path staged = journal_place(placement.server_dir, planned.unit.staged);
    const fs::path target = journal_place(placement.server_dir, planned.unit.path);
    for (const auto& link : planned.links) links.push_back(target / link.lexically_relative(staged));
  }
  for (auto& link : links) {
    // A link that is the unit itself is its own target path.
    if (link.filename() == ".") link = link.parent_path();
  }
  return remove_links_leading_outside(links, placement.server_dir);
}

std::string placement_failure(const FolderError& failed) {
  return fmt::format("The restored world could not be put in place: {}. The world was left as it was.", failed.text);
}

}  // namespace

std::expected<void, std::string> put_restored_folder_in_place(const fs::path& scratch, const fs::path& server_dir) {
  Placement placement;
  placement.scratch = scratch;
  placement.server_dir = server_dir;
  placement.worlds = placement_worlds(scratch, server_dir);
  if (struct stat folder{}; ::stat(server_dir.c_str(), &folder) == 0) {
    placement.folder_device = static_cast<std::uint64_t>(folder.st_dev);
  }

  auto earlier = read_restore_journal(server_dir);
  if (!earlier || *earlier) {
    return std::unexpected(std::string(
        "The restored world could not be put in place: an earlier restore of this server folder was interrupted and "
        "has not been undone yet. The world was left as it was."));
  }
  // What a restore without a journal may have left: the old world goes back in its place
  // (and the restore below then replaces it), a half-built copy goes.
  for (const auto& world : placement.worlds) {
    if (!placement_folders_real(server_dir, world)) continue;
    if (auto put_back = put_back_replaced_world(server_dir, world); !put_back) {
      return std::unexpected(placement_failure(put_back.error()));
    }
    if (auto removed = restore_remove_tree(journal_place(server_dir, world + std::string(restoring_suffix)));
        !removed) {
      return std::unexpected(placement_failure(removed.error()));
    }
  }

  if (auto planned = placement_plan_level(placement, "", 0); !planned) {
    return std::unexpected(placement_failure(planned.error()));
  }
  // The world first, then the rest.
  std::stable_partition(placement.units.begin(), placement.units.end(),
                        [](const PlacedUnit& planned) { return planned.world; });
  if (placement.units.empty()) return {};

  if (auto recorded = write_restore_journal(server_dir, placement_staging_journal(placement)); !recorded) {
    // The journal is written whole or not at all, so nothing has changed yet.
    return std::unexpected(placement_failure(recorded.error()));
  }
  auto applied = placement_apply(placement);
  if (applied) applied = write_restore_journal(server_dir, placement_journal(placement, true));
  if (!applied) {
    const RestoreJournal journal = placement_journal(placement, false);
    if (auto undone = undo_restore_units(server_dir, journal); !undone) {
      // Whatever the last write of the journal left, the next repair must undo, not finish.
      (void)write_restore_journal(server_dir, journal);
      return std::unexpected(
          fmt::format("The restored world could not be put in place: {}. Putting the previous world back failed "
                      "too ({}); it is put back before the server starts again.",
                      applied.error().text, undone.error().text));
    }
    (void)::unlink((server_dir / restore_journal_name).c_str());
    return std::unexpected(placement_failure(applied.error()));
  }

  // Everything is in place: only now do the old copies go. One that cannot be removed yet
  // keeps the journal, and the next repair removes it.
  const RestoreJournal complete = placement_journal(placement, true);
  if (finish_restore_units(server_dir, complete)) (void)::unlink((server_dir / restore_journal_name).c_str());
  return {};
}

}  // namespace vantrel::supervisor::restic
