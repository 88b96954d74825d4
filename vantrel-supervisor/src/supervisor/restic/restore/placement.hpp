// Putting an unpacked, checked snapshot into the server folder so that the restore either
// finishes or changes nothing (see journal.hpp for how each path is replaced).
//
// The world is replaced whole: each world folder of the snapshot's level name and each
// recorded save path that the snapshot holds, so that nothing played since the snapshot
// stays mixed into it. Everything else of the snapshot replaces the file of the same name
// (a folder the server folder also has is merged into), and what the snapshot does not
// hold is left alone. Every new copy is built beside its target before the first old one
// is moved, a file takes its place by a rename, and the old copies are deleted only once
// everything is in place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel::supervisor::restic {

// The scratch folder's content into the server folder (which exists and holds no journal of
// an earlier restore). Error, after the server folder was put back as it was: "The
// restored world could not be put in place: " and the reason, then "The world was left
// as it was."; when even that failed, the text says so, and the journal left in the
// folder has the next repair finish the job.
[[nodiscard]] std::expected<void, std::string> put_restored_folder_in_place(const std::filesystem::path& scratch,
                                                                            const std::filesystem::path& server_dir);

}  // namespace vantrel::supervisor::restic
