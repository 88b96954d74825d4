// Listing what a snapshot holds under a reference ("ID", or "ID:/folder" so that the
// listed paths are relative to that folder).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

struct ListedFile {
  std::string path;  // as restic gives it
  std::uint64_t size = 0;
};

struct SnapshotListing {
  std::vector<ListedFile> files;  // the nodes whose type is exactly "file"
  std::uint64_t entries = 0;      // every node with a type and a path: folders, links, files
};

// `ls --json --recursive` of the reference from its root. None when restic fails (the
// listing is then unknown). Error: restic could not be run. Not cancellable.
[[nodiscard]] std::expected<std::optional<SnapshotListing>, std::string> restic_ls(const ResticConfig& config,
                                                                                   const std::string& reference);

}  // namespace vantrel::supervisor::restic
