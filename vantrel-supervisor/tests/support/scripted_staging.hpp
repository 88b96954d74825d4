// World staging driven by a scripted importer, for the tests of staging's parts: the test
// sets what the importer answers (`g_script`) and reads what it was shown (`g_seen`).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/import/import_event.hpp"
#include "core/engine/import/importer.hpp"
#include "supervisor/world_import/stage_world.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;
namespace io = wi::import_outcome;
using wi::ImportOutcome;

// The scripted importer's behaviour for the running test, and what it was shown.
inline std::function<ImportOutcome(const wi::WorldPick&, const wi::ImportOptions&)> g_script;
inline std::vector<wi::WorldPick> g_seen;

inline ImportOutcome scripted_importer(const wi::WorldPick& pick, const wi::ImportOptions& options) {
  g_seen.push_back(pick);
  return g_script(pick, options);
}

inline constexpr wi::WorldImporter kScripted[] = {{"scripted", scripted_importer}};

inline const wi::ImportRefusal kUnsafeWorldFile{wi::ImportRefusalCode::unsafe_path,
                                                "This world has a file Vantrel cannot place safely inside the server's "
                                                "folder."};
inline const wi::ImportRefusal kStagingFolderChanged{
    wi::ImportRefusalCode::read_failed,
    "Something else changed the staging folder while Vantrel was saving the world into it (a folder or file Vantrel "
    "made there was moved, replaced or added to), so Vantrel stopped and took back what it had made. Make sure no "
    "other program uses that folder, and try again."};
inline const wi::ImportRefusal kPickUnreadable{wi::ImportRefusalCode::read_failed,
                                               "Vantrel couldn't read what you picked. Check it's still there and try "
                                               "again."};

// A plan that copies `from` to `to` and is otherwise sound.
inline wi::StagePlan plan_copying(std::vector<wi::FileCopy> copies) {
  wi::StagePlan plan;
  plan.copies = std::move(copies);
  plan.present = {"world"};
  return plan;
}

class StageWorld : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path stage = dir / "stage";
  std::vector<wi::ImportEvent> events;
  core::descriptor::GameDescriptor game;

  StageWorld() {
    game.id = "scripted";
    game.name = "Scripted Game";
    g_seen.clear();
    g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      return io::Refuse{{wi::ImportRefusalCode::no_world, "stop"}};
    };
  }

  StagingResult stage_pick(const fs::path& source, wi::ImportOptions options = {}) {
    return stage_world(
        game, source.string(), stage, options, [this](const wi::ImportEvent& event) { events.push_back(event); },
        kScripted);
  }

  // What the importer was shown on its first call.
  std::vector<std::string> listed_paths() const {
    std::vector<std::string> paths;
    if (!g_seen.empty()) {
      for (const auto& entry : g_seen.front().entries) paths.push_back(entry.path);
    }
    return paths;
  }
};

}  // namespace vantrel::supervisor::world_import
