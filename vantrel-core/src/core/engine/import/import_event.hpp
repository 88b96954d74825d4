// What the import command reports while and after it stages a world: the worlds to choose
// from, copy progress, the staged world, or a refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/import/importer.hpp"
#include "core/engine/import/staged_world.hpp"
#include "core/json/box.hpp"

namespace vantrel::core::engine::world_import {

namespace import_event {
struct Candidates {
  std::vector<ImportCandidate> candidates;
  friend bool operator==(const Candidates&, const Candidates&) = default;
};
struct Progress {
  std::string phase = "copy";
  std::uint64_t received = 0;  // bytes written so far, over all files
  std::uint64_t total = 0;     // the listed sizes of everything copied
  friend bool operator==(const Progress&, const Progress&) = default;
};
struct Staged {
  std::optional<World> world;
  std::map<std::string, json::Box> settings;
  std::vector<std::string> warnings;
  friend bool operator==(const Staged&, const Staged&) = default;
};
struct Refused {
  ImportRefusalCode code = ImportRefusalCode::read_failed;
  std::string message;
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace import_event

using ImportEvent =
    std::variant<import_event::Candidates, import_event::Progress, import_event::Staged, import_event::Refused>;

// Takes each event as it happens; staging lends it the command's.
using EmitImportEvent = std::function<void(const ImportEvent&)>;

}  // namespace vantrel::core::engine::world_import
