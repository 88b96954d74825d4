// A journal's restore settled: undone, every unit back as it stood before it, while it was
// not complete; finished, its old copies removed, once it was. Every unit is checked
// (trust.hpp) before any is acted on.
#pragma once

#include <expected>
#include <filesystem>

#include "supervisor/restic/restore/journal.hpp"
#include "supervisor/restic/restore/trust.hpp"

namespace vantrel::supervisor::restic {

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

// The same for a journal found in the server folder, taken only as far as `trust` allows.
std::expected<void, FolderError> journal_undo(const std::filesystem::path& server_dir, const RestoreJournal& journal,
                                              const JournalTrust& trust);
std::expected<void, FolderError> journal_finish(const std::filesystem::path& server_dir, const RestoreJournal& journal,
                                                const JournalTrust& trust);

}  // namespace vantrel::supervisor::restic
