// The rules by which the repair acts on a journal's units, and on nothing else.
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
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "supervisor/restic/restore/journal.hpp"

namespace vantrel::supervisor::restic {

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

JournalMatch journal_match(const std::filesystem::path& server_dir, const RestoreJournal& journal);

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
bool journal_within_world(const JournalTrust& trust, std::string_view path);

inline bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A unit's paths and what stands at each, as the repair found them.
struct UnitOnDisk {
  std::filesystem::path target;
  std::filesystem::path staged;
  std::optional<std::filesystem::path> aside;
  std::optional<struct stat> at_target;
  std::optional<struct stat> at_staged;
  std::optional<struct stat> at_aside;
};

UnitOnDisk journal_look(const std::filesystem::path& server_dir, const RestoreUnit& unit);

// Whether every path of the unit holds what the journal says (or nothing), so that acting
// on it touches nothing else.
std::expected<void, FolderError> journal_check_unit(const std::filesystem::path& server_dir,
                                                    const std::filesystem::path& journal_path,
                                                    const RestoreJournal& journal, const JournalMatch& match,
                                                    const JournalTrust& trust, const RestoreUnit& unit);

}  // namespace vantrel::supervisor::restic
