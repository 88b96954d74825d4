// Unpacking one snapshot of a server's backup and putting its world into the server
// folder. A restore that would not fit on the disk is refused first. restic writes the
// snapshot as a tar archive, the system's tar unpacks it into a scratch folder, the
// unpacked files are checked against the snapshot's listing, and only then is anything in
// the server folder touched, so that the restore finishes or changes nothing
// (restore/placement.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "supervisor/restic/listing.hpp"
#include "supervisor/restic/progress.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

struct RestoreRequest {
  ResticConfig config;
  std::string snapshot;              // "ID:/folder", the folder the archive is made of
  std::filesystem::path scratch;     // exists and is empty
  std::uint64_t expected_bytes = 0;  // what the archive should carry; 0 when unknown
  ResticProgressCallback progress;
  ResticLineCallback on_line;  // restic's error lines, after it has ended
  ResticCancelled cancelled;
  SnapshotListing listing;  // of the same reference
  std::filesystem::path server_dir;
};

// Error: the text to show the user; its detail is the first line of what restic and tar
// said (the rest goes to the log). The server folder is as it was, unless the text says
// that putting it back failed too: then its journal has the next repair do it.
[[nodiscard]] std::expected<void, std::string> restic_restore(const RestoreRequest& request);

}  // namespace vantrel::supervisor::restic
