#include "supervisor/restic/restore/settle.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <ranges>
#include <utility>

#include "supervisor/restic/restore/paths.hpp"
#include "supervisor/restic/restore/remedy.hpp"
#include "supervisor/restic/restore/steps.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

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

std::expected<void, FolderError> undo_restore_units(const fs::path& server_dir, const RestoreJournal& journal) {
  return journal_undo(server_dir, journal, JournalTrust{});
}

std::expected<void, FolderError> finish_restore_units(const fs::path& server_dir, const RestoreJournal& journal) {
  return journal_finish(server_dir, journal, JournalTrust{});
}

}  // namespace vantrel::supervisor::restic
