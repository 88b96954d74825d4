// The repair that runs before every start of a server, and before a restore or backup of
// its folder: what an interrupted restore left, with its journal or without one, put right
// or kept for the person to choose.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "supervisor/restic/restore/folders.hpp"

namespace vantrel::supervisor::restic {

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

}  // namespace vantrel::supervisor::restic
