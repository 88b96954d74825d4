// Copying a restored folder over a server folder without letting a symbolic link from the
// backup reach outside the folder it is copied into.
#pragma once

#include <expected>
#include <filesystem>

#include "supervisor/restic/restore_folders.hpp"

namespace vantrel::supervisor::restic {

// Copies the content of `source` into the existing folder `destination`, replacing files
// of the same name and leaving everything else there alone. Folders are merged, regular
// files copied with their permission bits; FIFOs, sockets and device nodes are passed
// over (reading a FIFO would wait for a writer forever). A link is copied only when its
// target is relative and, read part by part, never climbs above `source`; once everything
// is copied, every copied link whose target, resolved on disk, lies outside `destination`
// is removed again. A link already standing in `destination` is never written through.
[[nodiscard]] std::expected<void, FolderError> copy_tree(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination);

}  // namespace vantrel::supervisor::restic
