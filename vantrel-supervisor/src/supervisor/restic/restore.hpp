// Unpacking one snapshot of a server's backup and putting its world into the server
// folder. restic writes the snapshot as a tar archive, the system's tar unpacks it into a
// scratch folder, the unpacked files are checked against the snapshot's listing, and only
// then is anything in the server folder touched: each world folder is swapped in whole
// (built under its restoring name, the old one set aside under its replaced name until
// the new one is live), and the rest is copied over the folder.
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

// Error: the text to show the user. Before the check against the listing has passed, the
// server folder is untouched; a failure while world folders are swapped leaves the ones
// already placed, and the current one unchanged, put back, or (when even that failed, as
// the text says) under its replaced name.
[[nodiscard]] std::expected<void, std::string> restic_restore(const RestoreRequest& request);

}  // namespace vantrel::supervisor::restic
