#include "supervisor/restic/restore/journal.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <ranges>
#include <set>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/unicode.hpp"
#include "supervisor/files/open_below.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/records/key.hpp"
#include "supervisor/restic/journal_seal.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// A journal names every file a restore replaces outside the world folders; a folder with
// several hundred thousand of them still fits.
constexpr std::uint64_t restore_journal_limit = 64 * 1024 * 1024;

std::mutex restore_hook_lock;  // guards restore_hook
// Shared, not copied, at each step: a hook keeps its own count of the steps it saw.
std::shared_ptr<RestoreStepHook> restore_hook;

std::error_code journal_errno() { return std::error_code(errno, std::system_category()); }

fs::path journal_place(const fs::path& server_dir, std::string_view path) {
  fs::path place = server_dir;
  for (const auto& name : path_names(path)) place /= name;
  return place;
}

std::optional<struct stat> journal_examine(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return std::nullopt;
  return seen;
}

// "a", "a and b", "a, b and c".
std::string journal_listed(const std::vector<fs::path>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) text += i + 1 == paths.size() ? " and " : ", ";
    text += folder_path_text(paths[i]);
  }
  return text;
}

// What the person can do about a journal the repair leaves alone: only they can tell
// which world the folder should hold. They are sent to the world where it is: a world
// folder that the restore set aside with nothing in its place is not in the folder under
// its name, and it goes back there once the journal is out of the way. With `key_first`,
// the journal was refused only because the key that checks it is not trusted for its mode
// or owner, which the person can put right: the repair then undoes or finishes the restore
// by itself, where the way without the journal keeps what each copy holds as it stands.
std::string journal_remedy(const fs::path& journal, bool key_first = false) {
  const fs::path server_dir = journal.parent_path();
  std::vector<fs::path> aside;
  for (const auto& name : server_world_paths(server_dir)) {
    const fs::path set_aside = journal_place(server_dir, name + std::string(replaced_suffix));
    if (!journal_examine(journal_place(server_dir, name)) && journal_examine(set_aside)) aside.push_back(set_aside);
  }
  std::string check;
  if (aside.empty()) {
    check = fmt::format("check the world in {}, then move {} out of that folder to use the folder as it is.",
                        folder_path_text(server_dir), folder_path_text(journal.filename()));
  } else {
    check = fmt::format(
        "check the world in {}, where the interrupted restore set {} aside, then move {} out of {} to use the folder "
        "as it is: Vantrel then puts the world back in its place first.",
        journal_listed(aside), aside.size() == 1 ? "it" : "them", folder_path_text(journal.filename()),
        folder_path_text(server_dir));
  }
  if (key_first) {
    return "Once the key is trusted again, try again: Vantrel then puts the interrupted restore right. Otherwise " +
           check;
  }
  check.front() = 'C';
  return check;
}

FolderError journal_unreadable(const fs::path& journal, std::string_view why) {
  return FolderError{
      std::make_error_code(std::errc::invalid_argument),
      fmt::format("the record of an interrupted restore, {}, cannot be used: {}", folder_path_text(journal), why),
      journal_remedy(journal)};
}

// A path that holds something the journal does not name as its restore's own.
FolderError journal_mismatch(const fs::path& journal, const fs::path& path) {
  return FolderError{std::make_error_code(std::errc::file_exists),
                     fmt::format("{} is not what the interrupted restore recorded in {} as its own, so nothing that "
                                 "record names was changed",
                                 folder_path_text(path), folder_path_text(journal)),
                     journal_remedy(journal)};
}

// A unit of a journal that says nothing of the copies its restore made: an earlier
// version's journal, which cannot tell the restore's copies from anything else.
FolderError journal_unidentified(const fs::path& journal, const fs::path& path) {
  return FolderError{std::make_error_code(std::errc::invalid_argument),
                     fmt::format("the record of an interrupted restore, {}, does not say which copy of {} that "
                                 "restore made, so nothing it names was changed",
                                 folder_path_text(journal), folder_path_text(path)),
                     journal_remedy(journal)};
}

// A unit of a journal found in the folder that no restore leaves as it stands: the
// journal may have been written by anything that can write into the folder.
FolderError journal_distrusted(const fs::path& journal, std::string_view what) {
  return FolderError{std::make_error_code(std::errc::file_exists),
                     fmt::format("{}, so nothing that the record of an interrupted restore, {}, names was changed",
                                 what, folder_path_text(journal)),
                     journal_remedy(journal)};
}

FileIdentity identity_of(const struct stat& seen) {
  return FileIdentity{static_cast<std::uint64_t>(seen.st_dev), static_cast<std::uint64_t>(seen.st_ino)};
}

// Tells whether what stands at a path is a copy the journal recorded. A recorded copy on
// the server folder's device matches one on the folder's device now, for a file system
// that came back under another number.
struct JournalMatch {
  std::optional<std::uint64_t> recorded_folder_device;
  std::optional<std::uint64_t> folder_device;

  [[nodiscard]] bool operator()(const std::optional<struct stat>& seen,
                                const std::optional<FileIdentity>& recorded) const {
    if (!seen || !recorded || static_cast<std::uint64_t>(seen->st_ino) != recorded->inode) return false;
    const auto device = static_cast<std::uint64_t>(seen->st_dev);
    if (device == recorded->device) return true;
    return recorded_folder_device && folder_device && recorded->device == *recorded_folder_device &&
           device == *folder_device;
  }
};

JournalMatch journal_match(const fs::path& server_dir, const RestoreJournal& journal) {
  JournalMatch match{journal.folder_device, std::nullopt};
  struct stat folder {};
  if (::stat(server_dir.c_str(), &folder) == 0) match.folder_device = static_cast<std::uint64_t>(folder.st_dev);
  return match;
}

// The names of a relative path when it stays below the folder: no "..", not absolute, at
// least one name.
std::optional<std::vector<std::string>> journal_names(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  auto names = path_names(path);
  if (names.empty()) return std::nullopt;
  for (const auto& name : names) {
    if (name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  }
  return names;
}

// A path a restore may have made a unit of: below the folder, written plainly (names
// joined by single slashes), and not itself one of the names a restore gives its copies.
bool journal_unit_path(std::string_view path) {
  const auto names = journal_names(path);
  if (!names) return false;
  std::string plain;
  for (const auto& name : *names) plain += (plain.empty() ? "" : "/") + name;
  if (plain != path) return false;
  return !path.ends_with(restoring_suffix) && !path.ends_with(replaced_suffix);
}

// The folders on the way to a unit are real folders, not links: an undo never reaches
// out of the server folder.
std::expected<void, FolderError> journal_check_folders(const fs::path& server_dir, std::string_view path) {
  fs::path folder = server_dir;
  const auto names = path_names(path);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    folder /= names[i];
    struct stat seen {};
    if (::lstat(folder.c_str(), &seen) != 0) {
      if (errno == ENOENT) return {};  // nothing below it was made
      return std::unexpected(folder_error(journal_errno(), fmt::format("cannot examine {}", folder_path_text(folder))));
    }
    if (!S_ISDIR(seen.st_mode)) {
      return std::unexpected(folder_error(std::make_error_code(std::errc::not_a_directory),
                                          fmt::format("{} is no longer a folder", folder_path_text(folder))));
    }
  }
  return {};
}

std::expected<void, FolderError> journal_step(std::string_view step, const fs::path& path) {
  if (const std::error_code failed = restore_step(step, path)) {
    return std::unexpected(folder_error(failed, fmt::format("cannot {} {}", step, folder_path_text(path))));
  }
  return {};
}

std::expected<void, FolderError> journal_remove(std::string_view step, const fs::path& path) {
  if (!journal_examine(path)) return {};
  if (auto stepped = journal_step(step, path); !stepped) return stepped;
  return restore_remove_tree(path);
}

// A unit's paths and what stands at each, as the repair found them.
struct UnitOnDisk {
  fs::path target;
  fs::path staged;
  std::optional<fs::path> aside;
  std::optional<struct stat> at_target;
  std::optional<struct stat> at_staged;
  std::optional<struct stat> at_aside;
};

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

// What a staging restore makes before its journal records it: an empty file, an empty
// folder or a link. Anything more was not its doing.
bool journal_fresh_root(const fs::path& path, const struct stat& seen) {
  if (S_ISLNK(seen.st_mode)) return true;
  if (S_ISREG(seen.st_mode)) return seen.st_size == 0;
  if (!S_ISDIR(seen.st_mode)) return false;
  std::error_code error;
  return fs::is_empty(path, error) && !error;
}

// How far a journal is taken at its word. The restore's own journal, in the process that
// wrote it, is known to name what that restore made. One found in the folder may have
// been written by anything that can write there (a game, a mod), so a unit of it is acted
// on only where it stands as a restore leaves one: its old copy is no link (which would
// put a path outside the folder in the live one's place), its new copy is not the live
// path under a second name, and a world of the folder is not removed on its word alone.
struct JournalTrust {
  bool found_in_folder = false;
  std::set<std::string, std::less<>> worlds;  // the folder's world paths
};

// The path is one of the folder's worlds or lies inside one.
bool journal_within_world(const JournalTrust& trust, std::string_view path) {
  return std::any_of(trust.worlds.begin(), trust.worlds.end(), [path](const std::string& world) {
    return path == world || (path.size() > world.size() && path.starts_with(world) && path[world.size()] == '/');
  });
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether every path of the unit holds what the journal says (or nothing), so that acting
// on it touches nothing else.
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

// After an undo, every unit as it stood before the restore: the old copy in place (or,
// where nothing stood, nothing) and neither copy beside it. Only then is the folder said to
// be as it was. A journal that was still staging moved nothing, so only its new copies
// are looked for.
std::expected<void, FolderError> journal_check_undone(const fs::path& server_dir, const fs::path& journal_path,
                                                      const RestoreJournal& journal, const JournalMatch& match) {
  for (const auto& unit : journal.units) {
    const UnitOnDisk seen = journal_look(server_dir, unit);
    std::optional<fs::path> differs;
    if (seen.at_staged) {
      differs = seen.staged;
    } else if (!journal.staging && seen.aside && seen.at_aside) {
      differs = *seen.aside;
    } else if (!journal.staging &&
               (unit.aside ? !match(seen.at_target, unit.aside_identity) : seen.at_target.has_value())) {
      differs = seen.target;
    }
    if (differs) {
      return std::unexpected(FolderError{
          std::make_error_code(std::errc::file_exists),
          fmt::format("the interrupted restore recorded in {} was undone, but {} is not as it was before it",
                      folder_path_text(journal_path), folder_path_text(*differs)),
          journal_remedy(journal_path)});
    }
  }
  return {};
}

// One unit as it stood before the restore; journal_check_unit has found its paths as the
// journal says.
std::expected<void, FolderError> journal_undo_unit(const fs::path& server_dir, const RestoreJournal& journal,
                                                   const JournalMatch& match, const RestoreUnit& unit) {
  const UnitOnDisk seen = journal_look(server_dir, unit);
  if (journal.staging) {
    if (!seen.at_staged) return {};
    if (auto stepped = journal_step("undo", seen.staged); !stepped) return stepped;
    // An empty folder goes as one; never what has come into it since it was looked at.
    const int removed = S_ISDIR(seen.at_staged->st_mode) ? ::rmdir(seen.staged.c_str()) : ::unlink(seen.staged.c_str());
    if (removed != 0 && errno != ENOENT) {
      return std::unexpected(
          folder_error(journal_errno(), fmt::format("cannot remove {}", folder_path_text(seen.staged))));
    }
    return {};
  }
  if (unit.aside && seen.at_aside) {
    const fs::path& aside = *seen.aside;
    const bool new_in_place = match(seen.at_target, unit.staged_identity);
    if (seen.at_target && !new_in_place) {
      // The old copy is in place and the aside is a second name of it.
      if (auto stepped = journal_step("undo", aside); !stepped) return stepped;
      if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(folder_error(journal_errno(), fmt::format("cannot remove {}", folder_path_text(aside))));
      }
    } else {
      // A folder is not renamed over; a file is, so that the path always holds a whole one.
      if (new_in_place && (S_ISDIR(seen.at_target->st_mode) || S_ISDIR(seen.at_aside->st_mode))) {
        if (auto removed = journal_remove("undo", seen.target); !removed) return removed;
      }
      if (auto stepped = journal_step("undo", seen.target); !stepped) return stepped;
      if (::rename(aside.c_str(), seen.target.c_str()) != 0) {
        return std::unexpected(folder_error(
            journal_errno(),
            fmt::format("cannot move {} back to {}", folder_path_text(aside), folder_path_text(seen.target))));
      }
    }
  } else if (!unit.aside && seen.at_target) {
    // Nothing stood there before the restore: what stands there now is its copy.
    if (auto removed = journal_remove("undo", seen.target); !removed) return removed;
  }
  if (seen.at_staged) return journal_remove("undo", seen.staged);
  return {};
}

// Every unit checked before any is acted on; then `act` on each, in `order`, the first
// failure being the answer once every unit has had its chance.
template <class Units, class Act>
std::expected<void, FolderError> journal_settle(const fs::path& server_dir, const RestoreJournal& journal,
                                                const JournalTrust& trust, const Units& order, Act act) {
  const fs::path journal_path = server_dir / restore_journal_name;
  const JournalMatch match = journal_match(server_dir, journal);
  for (const auto& unit : journal.units) {
    if (auto checked = journal_check_unit(server_dir, journal_path, journal, match, trust, unit); !checked) {
      return checked;
    }
  }
  std::optional<FolderError> first;
  for (const RestoreUnit& unit : order) {
    if (auto done = act(match, unit); !done && !first) first = std::move(done.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

std::expected<void, FolderError> journal_undo(const fs::path& server_dir, const RestoreJournal& journal,
                                              const JournalTrust& trust) {
  // Last unit first: the undo retraces the restore.
  auto undone = journal_settle(server_dir, journal, trust, journal.units | std::views::reverse,
                               [&](const JournalMatch& match, const RestoreUnit& unit) {
                                 return journal_undo_unit(server_dir, journal, match, unit);
                               });
  if (!undone) return undone;
  return journal_check_undone(server_dir, server_dir / restore_journal_name, journal,
                              journal_match(server_dir, journal));
}

std::expected<void, FolderError> journal_finish(const fs::path& server_dir, const RestoreJournal& journal,
                                                const JournalTrust& trust) {
  return journal_settle(server_dir, journal, trust, journal.units,
                        [&](const JournalMatch&, const RestoreUnit& unit) -> std::expected<void, FolderError> {
                          std::optional<FolderError> first;
                          for (const auto* leftover : {unit.aside ? &*unit.aside : nullptr, &unit.staged}) {
                            if (leftover == nullptr) continue;
                            if (auto removed = journal_remove("clean", journal_place(server_dir, *leftover));
                                !removed && !first) {
                              first = std::move(removed.error());
                            }
                          }
                          if (first) return std::unexpected(std::move(*first));
                          return {};
                        });
}

// Whether the server folder holds, at its own level, a name an interrupted restore gives
// the copies it makes.
bool journal_copies_at_top(const fs::path& server_dir) {
  std::error_code error;
  for (fs::directory_iterator entries(server_dir, error); !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    const std::string name = entries->path().filename().native();
    if (name.ends_with(restoring_suffix) || name.ends_with(replaced_suffix)) return true;
  }
  return false;
}

// What an interrupted restore leaves beside the paths it replaced once no journal speaks
// for it any more (the person moved it out, as they were told they could): its new copies,
// never put in place, go, and so does an old copy that is only a second name of the file in
// place; any other old copy is kept and named, for without the journal nothing tells which
// is wanted (even where nothing stands in its place: a name with a number in it may be the
// copy of another path). These names are the program's own, which backups leave out, so
// nothing else is touched. The world folders and their copies are the loop's above, and no
// more than 100,000 names are looked at. The first failure joins `first`.
void journal_clear_copies(const fs::path& server_dir, const std::vector<std::string>& worlds, RestoreRepair& repair,
                          std::optional<FolderError>& first) {
  constexpr std::size_t kNamesLookedAt = 100'000;
  const JournalTrust within{.found_in_folder = true, .worlds = {worlds.begin(), worlds.end()}};
  const auto fail = [&first](std::expected<void, FolderError> done) {
    if (!done && !first) first = std::move(done.error());
  };
  std::size_t looked_at = 0;
  std::vector<std::string> folders{""};
  while (!folders.empty() && looked_at < kNamesLookedAt) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entries(journal_place(server_dir, folder), error);
         !error && entries != fs::directory_iterator() && looked_at < kNamesLookedAt; entries.increment(error)) {
      names.push_back(entries->path().filename().native());
      ++looked_at;
    }
    for (const auto& name : names) {
      const std::string path = folder.empty() ? name : folder + "/" + name;
      const fs::path place = journal_place(server_dir, path);
      const bool staged = path.ends_with(restoring_suffix);
      const bool aside = path.ends_with(replaced_suffix);
      if (staged || aside) {
        const std::string of =
            path.substr(0, path.size() - (staged ? restoring_suffix.size() : replaced_suffix.size()));
        if (of.empty() || of.ends_with('/') || within.worlds.contains(of)) continue;
        if (staged) {
          fail(journal_remove("clean", place));
          continue;
        }
        const auto at_live = journal_examine(journal_place(server_dir, of));
        const auto at_aside = journal_examine(place);
        if (!at_aside) continue;
        if (at_live && same_file(*at_live, *at_aside)) {
          if (::unlink(place.c_str()) != 0 && errno != ENOENT) {
            fail(std::unexpected(
                folder_error(journal_errno(), fmt::format("cannot remove {}", folder_path_text(place)))));
          }
        } else {
          repair.kept_copies.push_back(place);
        }
        continue;
      }
      // Into real folders only, never the world's.
      const auto seen = journal_examine(place);
      if (seen && S_ISDIR(seen->st_mode) && !journal_within_world(within, path)) folders.push_back(path);
    }
  }
}

}  // namespace

std::string restore_copy_name(std::string_view path, std::string_view suffix, int attempt) {
  if (attempt <= 1) return fmt::format("{}{}", path, suffix);
  return fmt::format("{}.{}{}", path, attempt, suffix);
}

bool is_restore_copy_name(std::string_view path, std::string_view copy, std::string_view suffix) {
  if (!copy.starts_with(path) || !copy.ends_with(suffix) || copy.size() < path.size() + suffix.size()) return false;
  const std::string_view between = copy.substr(path.size(), copy.size() - path.size() - suffix.size());
  if (between.empty()) return true;
  // ".N" for the N-th try, written as the restore writes it.
  if (between.size() < 2 || between.front() != '.' || between[1] == '0') return false;
  int attempt = 0;
  for (const char digit : between.substr(1)) {
    if (digit < '0' || digit > '9' || attempt > restore_copy_name_tries) return false;
    attempt = attempt * 10 + (digit - '0');
  }
  return attempt >= 2 && attempt <= restore_copy_name_tries;
}

std::expected<void, FolderError> write_restore_journal(const fs::path& server_dir, const RestoreJournal& journal) {
  nlohmann::json units = nlohmann::json::array();
  const auto identity_json = [](const FileIdentity& identity) {
    return nlohmann::json{{"dev", identity.device}, {"ino", identity.inode}};
  };
  for (const auto& unit : journal.units) {
    nlohmann::json entry{{"path", unit.path}, {"staged", unit.staged}};
    if (unit.aside) entry["aside"] = *unit.aside;
    if (unit.staged_identity) entry["stagedId"] = identity_json(*unit.staged_identity);
    if (unit.aside_identity) entry["asideId"] = identity_json(*unit.aside_identity);
    units.push_back(std::move(entry));
  }
  const char* state = journal.complete ? "complete" : journal.staging ? "staging" : "placing";
  nlohmann::json record{{"state", state}, {"units", std::move(units)}};
  if (journal.folder_device) record["device"] = *journal.folder_device;
  const fs::path path = server_dir / restore_journal_name;
  auto text = seal_journal(server_dir, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  if (!text) {
    return std::unexpected(FolderError{std::make_error_code(std::errc::operation_not_permitted),
                                       fmt::format("cannot seal {}: {}", folder_path_text(path), text.error()),
                                       {}});
  }
  if (text->size() > restore_journal_limit) {
    return std::unexpected(folder_error(std::make_error_code(std::errc::file_too_large),
                                        fmt::format("cannot write {}", folder_path_text(path))));
  }
  if (auto stepped = journal_step("journal", path); !stepped) return stepped;
  if (auto written = write_file_atomically(path, *text); !written) {
    return std::unexpected(folder_error(std::error_code(written.error(), std::system_category()),
                                        fmt::format("cannot write {}", folder_path_text(path))));
  }
  return {};
}

std::expected<std::optional<RestoreJournal>, FolderError> read_restore_journal(const fs::path& server_dir) {
  const fs::path path = server_dir / restore_journal_name;
  // A link at its name is refused, never followed to a journal that no restore here wrote.
  auto text = read_record_file(path, restore_journal_limit);
  if (!text) {
    if (text.error() == ENOENT) return std::nullopt;
    return std::unexpected(
        folder_error(file_error_code(text.error()), fmt::format("cannot read {}", folder_path_text(path))));
  }
  // Only what the program itself wrote here is taken at its word; every check below stays
  // as a second line.
  const auto sealed = unsealed_journal(server_dir, *text);
  if (!sealed) {
    FolderError refused = journal_unreadable(path, sealed.error());
    // A key refused only for its mode or owner is put right by the person, and the journal
    // is then acted on: said first, for the way without the journal loses that.
    if (const auto key = record_key(false); !key && !key.error().repair.empty()) {
      refused.remedy = journal_remedy(path, true);
    }
    return std::unexpected(std::move(refused));
  }
  const auto record = core::json::parse_value(*sealed);
  if (!record || !record->is_object()) return std::unexpected(journal_unreadable(path, "it is not a JSON object"));
  const auto state = record->find("state");
  const auto units = record->find("units");
  if (state == record->end() || !state->is_string() ||
      (*state != "staging" && *state != "placing" && *state != "complete") || units == record->end() ||
      !units->is_array()) {
    return std::unexpected(journal_unreadable(path, "it has no state or no units"));
  }
  RestoreJournal journal;
  journal.complete = *state == "complete";
  journal.staging = *state == "staging";
  if (const auto device = record->find("device"); device != record->end()) {
    if (!device->is_number_unsigned()) return std::unexpected(journal_unreadable(path, "its device is not a number"));
    journal.folder_device = device->get<std::uint64_t>();
  }
  // An identity that is there must read; one that is missing is judged by the repair.
  bool identities_read = true;
  const auto identity_of_entry = [&identities_read](const nlohmann::json& entry,
                                                    const char* key) -> std::optional<FileIdentity> {
    if (!entry.is_object()) return std::nullopt;
    const auto member = entry.find(key);
    if (member == entry.end()) return std::nullopt;
    const auto device = member->is_object() ? member->find("dev") : member->end();
    const auto inode = member->is_object() ? member->find("ino") : member->end();
    if (!member->is_object() || device == member->end() || inode == member->end() || !device->is_number_unsigned() ||
        !inode->is_number_unsigned()) {
      identities_read = false;
      return std::nullopt;
    }
    return FileIdentity{device->get<std::uint64_t>(), inode->get<std::uint64_t>()};
  };
  for (const auto& entry : *units) {
    const auto text_of = [&entry](const char* key) -> std::optional<std::string> {
      if (!entry.is_object()) return std::nullopt;
      const auto member = entry.find(key);
      if (member == entry.end() || !member->is_string()) return std::nullopt;
      return member->get<std::string>();
    };
    auto unit_path = text_of("path");
    auto staged = text_of("staged");
    auto aside = text_of("aside");
    if (!unit_path || !staged || !journal_names(*unit_path) || !journal_names(*staged) ||
        (entry.contains("aside") && (!aside || !journal_names(*aside)))) {
      return std::unexpected(journal_unreadable(path, "a unit names a path it may not"));
    }
    if (!journal_unit_path(*unit_path)) {
      return std::unexpected(
          journal_unreadable(path, fmt::format("it names {} as a path its restore replaced, which no restore does",
                                               folder_path_text(journal_place(server_dir, *unit_path)))));
    }
    // Only the copies a restore makes beside its unit: a record that names anything else
    // would have the repair remove or move a path that is not a restore's.
    for (const auto& [copy, suffix, which] : {std::tuple{&*staged, restoring_suffix, "new"},
                                              std::tuple{aside ? &*aside : nullptr, replaced_suffix, "old"}}) {
      if (copy == nullptr || is_restore_copy_name(*unit_path, *copy, suffix)) continue;
      return std::unexpected(journal_unreadable(
          path, fmt::format("it names {} as the {} copy of {}, which is not a name a restore gives one",
                            folder_path_text(journal_place(server_dir, *copy)), which,
                            folder_path_text(journal_place(server_dir, *unit_path)))));
    }
    auto staged_identity = identity_of_entry(entry, "stagedId");
    auto aside_identity = identity_of_entry(entry, "asideId");
    if (!identities_read) return std::unexpected(journal_unreadable(path, "a unit's copy is not told by its numbers"));
    journal.units.push_back(
        RestoreUnit{std::move(*unit_path), std::move(*staged), std::move(aside), staged_identity, aside_identity});
  }
  return journal;
}

std::expected<void, FolderError> undo_restore_units(const fs::path& server_dir, const RestoreJournal& journal) {
  return journal_undo(server_dir, journal, JournalTrust{});
}

std::expected<void, FolderError> finish_restore_units(const fs::path& server_dir, const RestoreJournal& journal) {
  return journal_finish(server_dir, journal, JournalTrust{});
}

std::vector<std::string> restore_repair_lines(const RestoreRepair& repair) {
  std::vector<std::string> lines;
  switch (repair.journal) {
    case RestoreRepair::Journal::none: break;
    case RestoreRepair::Journal::undone:
      lines.emplace_back("A restore that was interrupted has been undone: the world is as it was before it.");
      break;
    case RestoreRepair::Journal::finished:
      lines.emplace_back("A restore that was interrupted has been finished.");
      break;
  }
  for (const auto& kept : repair.kept_aside) {
    lines.push_back(fmt::format("An older world set aside by an interrupted restore is kept at {}.",
                                core::unicode::to_valid_utf8(kept.native())));
  }
  for (const auto& kept : repair.kept_copies) {
    lines.push_back(fmt::format("An older copy set aside by an interrupted restore is kept at {}.",
                                core::unicode::to_valid_utf8(kept.native())));
  }
  return lines;
}

std::expected<RestoreRepair, FolderError> repair_interrupted_restore(const fs::path& server_dir) {
  RestoreRepair repair;
  std::error_code error;
  if (!fs::is_directory(server_dir, error)) return repair;
  remove_stale_atomic_temporaries(server_dir, restore_journal_name);

  auto journal = read_restore_journal(server_dir);
  if (!journal) {
    // A journal that cannot be read is never guessed at either.
    FolderError failed = std::move(journal.error());
    if (failed.remedy.empty()) failed.remedy = journal_remedy(server_dir / restore_journal_name);
    return std::unexpected(std::move(failed));
  }
  // The world folders of the level name, and the recorded save paths.
  const std::vector<std::string> worlds = server_world_paths(server_dir);

  if (*journal) {
    const RestoreJournal& found = **journal;
    const JournalTrust trust{.found_in_folder = true, .worlds = {worlds.begin(), worlds.end()}};
    auto settled = found.complete ? journal_finish(server_dir, found, trust) : journal_undo(server_dir, found, trust);
    if (!settled) return std::unexpected(std::move(settled.error()));
    const fs::path path = server_dir / restore_journal_name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(folder_error(journal_errno(), fmt::format("cannot remove {}", folder_path_text(path))));
    }
    repair.journal = found.complete ? RestoreRepair::Journal::finished : RestoreRepair::Journal::undone;
  }

  // Looked for before the world folders' own copies are dealt with below.
  const bool copies_left = journal_copies_at_top(server_dir);
  // What a restore without a journal could leave: a world set aside between its two
  // renames, and a half-built copy.
  std::optional<FolderError> first;
  for (const auto& name : worlds) {
    if (!journal_check_folders(server_dir, name)) continue;
    if (auto put_back = put_back_replaced_world(server_dir, name); !put_back && !first) first = put_back.error();
    auto removed = restore_remove_tree(journal_place(server_dir, name + std::string(restoring_suffix)));
    if (!removed && !first) first = removed.error();
    const fs::path aside = journal_place(server_dir, name + std::string(replaced_suffix));
    if (journal_examine(aside) && journal_examine(journal_place(server_dir, name))) repair.kept_aside.push_back(aside);
  }
  if (copies_left) journal_clear_copies(server_dir, worlds, repair, first);
  (void)restore_remove_tree(restore_scratch_folder(server_dir));
  if (first) return std::unexpected(std::move(*first));
  return repair;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  const auto seen = journal_examine(path);
  if (!seen) return std::nullopt;
  return identity_of(*seen);
}

void set_restore_step_hook(RestoreStepHook hook) {
  std::lock_guard guard(restore_hook_lock);
  restore_hook = hook ? std::make_shared<RestoreStepHook>(std::move(hook)) : nullptr;
}

std::error_code restore_step(std::string_view step, const fs::path& path) {
  std::shared_ptr<RestoreStepHook> hook;
  {
    std::lock_guard guard(restore_hook_lock);
    hook = restore_hook;
  }
  if (!hook) return {};
  return (*hook)(step, path);
}

}  // namespace vantrel::supervisor::restic
