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
//
// A repair touches only what the restore made. The journal records what identifies each
// copy (its device and inode): the old one that goes aside, known before anything is made,
// and the new one, made empty first ("staging") and recorded before anything is written
// into it. A path that holds anything else, a journal that does not say what its restore
// made (written by an earlier version), or one that does not read, is left alone whole,
// for the person to decide.
//
// A journal found in the folder is a file anything that writes there could have written,
// and the identities it records can be read off the disk by whoever writes it. So a
// journal is acted on only when it carries the seal the program puts on every journal it
// writes (journal_seal.hpp); one that does not (planted, edited, copied from another
// server folder, computer or user, or left by a version that did not seal) is never acted
// on, and the folder is left whole for the person to decide. A sealed journal is still
// checked against the disk: a unit is acted on only when its copies are at the names a
// restore gives them, its old copy is no link and is in place or aside, its new copy is
// not the live path under a second name, and it does not have a world of the folder
// deleted as something the restore made where there was none. An undo counts as done
// only once every path has been found as it was before the restore.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "supervisor/restic/restore/folders.hpp"

namespace vantrel::supervisor::restic {

inline constexpr std::string_view restore_journal_name = ".vantrel-restore-journal.json";

// What tells a file apart from every other one, as lstat sees it (a link is the link
// itself, never what it leads to).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// None when nothing stands at the path (or it cannot be examined).
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The names a restore gives a unit's copies beside it: `path` followed by `suffix` at the
// first try, then by ".2" and `suffix`, and so on up to ".100" (a name already taken is
// passed over). A journal that names any other is not acted on.
inline constexpr int restore_copy_name_tries = 100;
[[nodiscard]] std::string restore_copy_name(std::string_view path, std::string_view suffix, int attempt);
[[nodiscard]] bool is_restore_copy_name(std::string_view path, std::string_view copy, std::string_view suffix);

struct RestoreUnit {
  std::string path;                  // "/"-separated below the server folder
  std::string staged;                // the new copy's path, in the same folder as `path`
  std::optional<std::string> aside;  // the old one's; none when nothing stood at `path`
  // The new copy, once made; and with an aside, the old one (what stood at `path`), whose
  // identity an aside keeps.
  std::optional<FileIdentity> staged_identity;
  std::optional<FileIdentity> aside_identity;

  friend bool operator==(const RestoreUnit&, const RestoreUnit&) = default;
};

struct RestoreJournal {
  bool complete = false;  // every unit is in place
  std::vector<RestoreUnit> units;
  // The new copies are being made, each an empty file, an empty folder or a link until the
  // journal records them: nothing is aside or in place yet.
  bool staging = false;
  // The server folder's device when the journal was written: a file system that comes back
  // under another device number (mounted again after a restart) still holds the same copies.
  std::optional<std::uint64_t> folder_device;

  friend bool operator==(const RestoreJournal&, const RestoreJournal&) = default;
};

// Sealed for the folder, written atomically and flushed to disk. This user's key is made
// when there is none yet; a key that cannot be made or trusted fails the write, before
// anything of the restore has changed.
[[nodiscard]] std::expected<void, FolderError> write_restore_journal(const std::filesystem::path& server_dir,
                                                                     const RestoreJournal& journal);

// None when the folder has no journal. A journal that does not carry this user's seal for
// this folder, does not read, or names a path outside the folder, or a staged or aside
// name other than those a restore gives (see restore_copy_name), is an error: nothing of
// it is acted on.
[[nodiscard]] std::expected<std::optional<RestoreJournal>, FolderError> read_restore_journal(
    const std::filesystem::path& server_dir);

// Every unit back as it stood before the restore, last unit first, and every staged copy
// removed. Each step looks at what is on disk, so an undo that was itself stopped can
// run again. Nothing is changed unless every path the journal names holds what the
// journal says, or nothing. The journal file is left to the caller.
[[nodiscard]] std::expected<void, FolderError> undo_restore_units(const std::filesystem::path& server_dir,
                                                                  const RestoreJournal& journal);

// The asides of a complete restore removed (and any staged copy left), under the same
// rule. The journal file is left to the caller.
[[nodiscard]] std::expected<void, FolderError> finish_restore_units(const std::filesystem::path& server_dir,
                                                                    const RestoreJournal& journal);

struct RestoreRepair {
  enum class Journal { none, undone, finished };
  Journal journal = Journal::none;
  // Old world folders kept beside a live one of the same name, with no journal telling
  // which is wanted (left by a version of the program that kept no journal): never
  // deleted, so that the player can choose.
  std::vector<std::filesystem::path> kept_aside;
  // The same for any other path a restore replaced whose old copy differs from what is in
  // place now, with no journal left to tell which is wanted.
  std::vector<std::filesystem::path> kept_copies;
};

// What runs before every start of a server, and before a restore or backup of its folder,
// while nothing else uses the folder: the journal's restore undone or finished and the
// journal removed; a world folder set aside with none in its place moved back and a
// half-built copy of it removed (the world folders of the level name, and the recorded
// save paths); the copies a restore left beside other paths once no journal speaks for them
// dealt with the same way (see journal_clear_copies); and the scratch folder of the
// restore removed. Error: the first step that
// failed. A journal that could not be dealt with stays for the next repair; when only the
// person can decide about it, the error's remedy says what they can do.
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
