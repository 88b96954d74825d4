// Copying a restored folder over a server folder without letting a symbolic link from the
// backup reach outside the folder it is copied into.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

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

// One entry of a restored tree copied to `to`, where nothing stands yet, under the rules of
// copy_tree: a file, a folder with everything in it, or a link. `depth` is the number of
// folders between the tree's root and the entry, for the link rule. False when the entry
// is passed over. Every link made is added to `links`, for remove_links_leading_outside
// once the copy is in its final place. A copy that fails part-way leaves what it made.
[[nodiscard]] std::expected<bool, FolderError> copy_tree_entry(const std::filesystem::path& from,
                                                               const std::filesystem::path& to, std::int64_t depth,
                                                               std::vector<std::filesystem::path>& links);

// The second pass of copy_tree: each of `links` whose target, resolved on disk, does not
// lie inside `folder` is removed. Error: the first removal that failed.
[[nodiscard]] std::expected<void, FolderError> remove_links_leading_outside(
    const std::vector<std::filesystem::path>& links, const std::filesystem::path& folder);

}  // namespace vantrel::supervisor::restic
