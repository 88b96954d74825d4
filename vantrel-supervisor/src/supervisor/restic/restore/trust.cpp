#include "supervisor/restic/restore/trust.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "supervisor/restic/restore/paths.hpp"
#include "supervisor/restic/restore/remedy.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// What a staging restore makes before its journal records it: an empty file, an empty
// folder or a link. Anything more was not its doing.
bool journal_fresh_root(const fs::path& path, const struct stat& seen) {
  if (S_ISLNK(seen.st_mode)) return true;
  if (S_ISREG(seen.st_mode)) return seen.st_size == 0;
  if (!S_ISDIR(seen.st_mode)) return false;
  std::error_code error;
  return fs::is_empty(path, error) && !error;
}

}  // namespace

JournalMatch journal_match(const fs::path& server_dir, const RestoreJournal& journal) {
  JournalMatch match{journal.folder_device, std::nullopt};
  struct stat folder {};
  if (::stat(server_dir.c_str(), &folder) == 0) match.folder_device = static_cast<std::uint64_t>(folder.st_dev);
  return match;
}

bool journal_within_world(const JournalTrust& trust, std::string_view path) {
  return std::any_of(trust.worlds.begin(), trust.worlds.end(), [path](const std::string& world) {
    return path == world || (path.size() > world.size() && path.starts_with(world) && path[world.size()] == '/');
  });
}

UnitOnDisk journal_look(const fs::path& server_dir, const RestoreUnit& unit) {
  UnitOnDisk seen;
  seen.target = journal_place(server_dir, unit.path);
  seen.staged = journal_place(server_dir, unit.staged);
  seen.at_target = journal_examine(seen.target);
  seen.at_staged = journal_examine(seen.staged);
  if (unit.aside) {
    seen.aside = journal_place(server_dir, *unit.aside);
    seen.at_aside = journal_examine(*seen.aside);
  }
  return seen;
}

std::expected<void, FolderError> journal_check_unit(const fs::path& server_dir, const fs::path& journal_path,
                                                    const RestoreJournal& journal, const JournalMatch& match,
                                                    const JournalTrust& trust, const RestoreUnit& unit) {
  if (auto folders = journal_check_folders(server_dir, unit.path); !folders) {
    folders.error().remedy = journal_remedy(journal_path);
    return folders;
  }
  const UnitOnDisk seen = journal_look(server_dir, unit);
  if (journal.staging) {
    if (seen.at_staged && !journal_fresh_root(seen.staged, *seen.at_staged)) {
      return std::unexpected(journal_mismatch(journal_path, seen.staged));
    }
    return {};
  }
  if (!unit.staged_identity || (unit.aside && !unit.aside_identity)) {
    return std::unexpected(journal_unidentified(journal_path, seen.target));
  }
  const std::string target_text = folder_path_text(seen.target);
  if (trust.found_in_folder) {
    if (seen.aside && seen.at_aside && S_ISLNK(seen.at_aside->st_mode)) {
      return std::unexpected(
          journal_distrusted(journal_path, fmt::format("{} is a link, and the repair puts no link back in place of {}",
                                                       folder_path_text(*seen.aside), target_text)));
    }
    if (seen.at_staged && seen.at_target && same_file(*seen.at_staged, *seen.at_target)) {
      return std::unexpected(journal_distrusted(journal_path, fmt::format("{} is {} itself under a second name",
                                                                          folder_path_text(seen.staged), target_text)));
    }
  }
  const auto holds_new = [&](const std::optional<struct stat>& at) { return match(at, unit.staged_identity); };
  const auto holds_old = [&](const std::optional<struct stat>& at) { return match(at, unit.aside_identity); };
  if (seen.at_staged && !holds_new(seen.at_staged)) return std::unexpected(journal_mismatch(journal_path, seen.staged));
  if (unit.aside && seen.at_aside && !holds_old(seen.at_aside)) {
    return std::unexpected(journal_mismatch(journal_path, *seen.aside));
  }
  if (journal.complete) return {};  // only the aside and the staged copy are removed
  if (!seen.at_target) {
    // An undo must bring the old copy back: it is in place or aside.
    if (unit.aside && !seen.at_aside) {
      return std::unexpected(
          journal_distrusted(journal_path, fmt::format("what {} held before the restore is neither there nor at {}",
                                                       target_text, folder_path_text(*seen.aside))));
    }
    return {};
  }
  if (holds_new(seen.at_target)) {
    // The new copy in place is taken away only when the old one is there to come back.
    if (unit.aside && !seen.at_aside) return std::unexpected(journal_mismatch(journal_path, *seen.aside));
    // Where nothing stood before, the undo deletes what is in place: never a world of
    // the folder (or part of one) on the word of a journal found there, which only a
    // person can judge. A restore replaces a world whole, so a part of one is never its
    // unit, and a world it made where there was none is rare enough to leave to them.
    if (!unit.aside && trust.found_in_folder && journal_within_world(trust, unit.path)) {
      return std::unexpected(journal_distrusted(
          journal_path,
          fmt::format("{} belongs to this folder's world, which the repair does not delete on the word of "
                      "a record that says its restore put it there where there was none",
                      target_text)));
    }
    return {};
  }
  if (unit.aside && holds_old(seen.at_target)) return {};
  return std::unexpected(journal_mismatch(journal_path, seen.target));
}

}  // namespace vantrel::supervisor::restic
