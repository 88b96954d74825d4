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

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace vantrel::supervisor::restic
