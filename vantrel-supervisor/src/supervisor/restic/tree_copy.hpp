// Copying a restored folder over a server folder without letting a symbolic link from the
// backup reach outside the folder it is copied into.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "supervisor/restic/restore/folders.hpp"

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

// One entry of a restored tree copied to `to` in two steps, under the rules of copy_tree,
// so that the copy's own file is made (and can be recorded) before anything is written
// into it. `depth` is the number of folders between the tree's root and the entry, for
// the link rule. Every link made is added to `links`, for remove_links_leading_outside
// once the copy is in its final place.
//
// The first step makes, where nothing stands yet, an empty file, an empty folder, or the
// link itself. False when the entry is passed over.
[[nodiscard]] std::expected<bool, FolderError> start_tree_entry(const std::filesystem::path& from,
                                                                const std::filesystem::path& to, std::int64_t depth,
                                                                std::vector<std::filesystem::path>& links);

// The second step fills what the first made: a file's bytes and permission bits, a
// folder's content. A copy that fails part-way leaves what it made.
[[nodiscard]] std::expected<void, FolderError> fill_tree_entry(const std::filesystem::path& from,
                                                               const std::filesystem::path& to, std::int64_t depth,
                                                               std::vector<std::filesystem::path>& links);

// The second pass of copy_tree: each of `links` whose target, resolved on disk, does not
// lie inside `folder` is removed. Error: the first removal that failed.
[[nodiscard]] std::expected<void, FolderError> remove_links_leading_outside(
    const std::vector<std::filesystem::path>& links, const std::filesystem::path& folder);

}  // namespace vantrel::supervisor::restic
