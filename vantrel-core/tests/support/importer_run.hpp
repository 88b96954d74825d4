// Calling an importer the way world staging does, with the pick's files held in memory:
// requests are answered with the files' first bytes until the importer decides.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/engine/import/importer.hpp"

namespace vantrel::test {

struct ImporterRun {
  core::engine::world_import::ImportOutcome outcome;
  // Every round of requests, in order.
  std::vector<std::vector<core::engine::world_import::FileRequest>> rounds;
};

// A pick of these files (path -> bytes, listed in map order unless `order` is given).
[[nodiscard]] core::engine::world_import::WorldPick pick_of(const std::map<std::string, std::string>& files,
                                                            std::vector<std::string> order = {});

// Calls `import_world` at most four times, serving its requests from `files`; a fourth
// `NeedFiles` is returned as it is.
[[nodiscard]] ImporterRun run_importer(core::engine::world_import::ImportFunction import_world,
                                       core::engine::world_import::WorldPick pick,
                                       const std::map<std::string, std::string>& files,
                                       const core::engine::world_import::ImportOptions& options = {});

}  // namespace vantrel::test
