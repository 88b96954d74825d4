// Staging folders written by hand, as the import command leaves them:
// `import.json` and the world's files under `files/`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/import/staged_world.hpp"

namespace vantrel::game::testing {

struct StagedFile {
  std::string path;  // under files/
  std::string bytes;
  mode_t mode = 0644;
};

void write_world_stage(const std::filesystem::path& stage, const core::engine::world_import::Staged& record,
                       const std::vector<StagedFile>& files);

}  // namespace vantrel::game::testing
