#include "support/world_stage.hpp"

#include "supervisor/world_import/staged_record.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::testing {

namespace fs = std::filesystem;

void write_world_stage(const fs::path& stage, const core::engine::world_import::Staged& record,
                       const std::vector<StagedFile>& files) {
  fs::create_directories(stage / "files");
  for (const StagedFile& file : files) {
    const fs::path path = stage / "files" / file.path;
    fs::create_directories(path.parent_path());
    test::write_file(path, file.bytes);
    fs::permissions(path, static_cast<fs::perms>(file.mode));
  }
  test::write_file(stage / "import.json", supervisor::world_import::write_staged_record(record));
}

}  // namespace vantrel::game::testing
