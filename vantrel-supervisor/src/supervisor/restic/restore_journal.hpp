// The record a restore keeps in the server folder while it puts a snapshot's files in
// place, and the repair that reads it before the next start. With it, a restore stopped
// anywhere (the program killed, the computer switched off, a step that failed) leaves the
// folder as it was before the restore or as it is after it, never a mix of the two.
//
// A restore replaces paths of the server folder whole, each a unit: a world folder, a
// save, a file, a link, or a folder the server folder did not have. A unit's new copy is
// built beside it under a staged name ending ".vantrel-restoring"; the old one is kept
// under an aside name ending ".vantrel-replaced" until the whole restore is in place.
// The journal names every unit with both names before the first of them is made, and
// says "complete" once every unit is in place. Until then a repair undoes the units; from
// then on it finishes them, which is the only time an aside is deleted.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "supervisor/restic/restore_folders.hpp"

namespace vantrel::supervisor::restic {

inline constexpr std::string_view restore_journal_name = ".vantrel-restore-journal.json";

struct RestoreUnit {
  std::string path;                  // "/"-separated below the server folder
  std::string staged;                // the new copy's path, in the same folder as `path`
  std::optional<std::string> aside;  // the old one's; none when nothing stood at `path`

  friend bool operator==(const RestoreUnit&, const RestoreUnit&) = default;
};

struct RestoreJournal {
  bool complete = false;  // every unit is in place
  std::vector<RestoreUnit> units;

  friend bool operator==(const RestoreJournal&, const RestoreJournal&) = default;
};

// Written atomically and flushed to disk.
[[nodiscard]] std::expected<void, FolderError> write_restore_journal(const std::filesystem::path& server_dir,
                                                                     const RestoreJournal& journal);

// None when the folder has no journal. A journal that does not read, or names a path
// outside the folder, or a staged or aside name that is not its unit's sibling with the
// right ending, is an error: nothing of it is acted on.
[[nodiscard]] std::expected<std::optional<RestoreJournal>, FolderError> read_restore_journal(
    const std::filesystem::path& server_dir);

// Every unit back as it stood before the restore, last unit first, and every staged copy
// removed. Each step looks at what is on disk, so an undo that was itself stopped can
// run again. The journal file is left to the caller.
[[nodiscard]] std::expected<void, FolderError> undo_restore_units(const std::filesystem::path& server_dir,
                                                                  const RestoreJournal& journal);

// The asides of a complete restore removed (and any staged copy left). The journal file is
// left to the caller.
[[nodiscard]] std::expected<void, FolderError> finish_restore_units(const std::filesystem::path& server_dir,
                                                                    const RestoreJournal& journal);

struct RestoreRepair {
  enum class Journal { none, undone, finished };
  Journal journal = Journal::none;
  // Old world folders kept beside a live one of the same name, with no journal telling
  // which is wanted (left by a version of the program that kept no journal): never
  // deleted, so that the player can choose.
  std::vector<std::filesystem::path> kept_aside;
};

// What runs before every start of a server, and before a restore or backup of its folder,
// while nothing else uses the folder: the journal's restore undone or finished and the
// journal removed; a world folder set aside with none in its place moved back and a
// half-built copy of it removed (the world folders of the level name, and the recorded
// save paths); and the scratch folder of the restore removed. Error: the first step that
// failed. A journal that could not be dealt with stays for the next repair.
[[nodiscard]] std::expected<RestoreRepair, FolderError> repair_interrupted_restore(
    const std::filesystem::path& server_dir);

// What the player is told of a repair, one sentence per line (none when there was nothing
// to repair).
[[nodiscard]] std::vector<std::string> restore_repair_lines(const RestoreRepair& repair);

// Test seam: a function called before every step that changes the server folder, with the
// step's name ("journal", "stage", "set aside", "place", "drop link", "clean", "undo") and
// the path it changes; an error it returns fails that step as the system's own would.
// Only tests set it.
using RestoreStepHook = std::function<std::error_code(std::string_view step, const std::filesystem::path& path)>;
void set_restore_step_hook(RestoreStepHook hook);
[[nodiscard]] std::error_code restore_step(std::string_view step, const std::filesystem::path& path);

}  // namespace vantrel::supervisor::restic
