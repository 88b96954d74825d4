// What the person is told of a journal the repair leaves alone: why it was not acted on,
// and what they can do about it, sent to the world where it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "supervisor/restic/restore/folders.hpp"

namespace vantrel::supervisor::restic {

// What the person can do about a journal the repair leaves alone: only they can tell
// which world the folder should hold. They are sent to the world where it is: a world
// folder that the restore set aside with nothing in its place is not in the folder under
// its name, and it goes back there once the journal is out of the way. With `key_first`,
// the journal was refused only because the key that checks it is not trusted for its mode
// or owner, which the person can put right: the repair then undoes or finishes the restore
// by itself, where the way without the journal keeps what each copy holds as it stands.
std::string journal_remedy(const std::filesystem::path& journal, bool key_first = false);

FolderError journal_unreadable(const std::filesystem::path& journal, std::string_view why);

// A path that holds something the journal does not name as its restore's own.
FolderError journal_mismatch(const std::filesystem::path& journal, const std::filesystem::path& path);

// A unit of a journal that says nothing of the copies its restore made: an earlier
// version's journal, which cannot tell the restore's copies from anything else.
FolderError journal_unidentified(const std::filesystem::path& journal, const std::filesystem::path& path);

// A unit of a journal found in the folder that no restore leaves as it stands: the
// journal may have been written by anything that can write into the folder.
FolderError journal_distrusted(const std::filesystem::path& journal, std::string_view what);

}  // namespace vantrel::supervisor::restic
