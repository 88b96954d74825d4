// The staged world record: what the import command leaves in `import.json`
// beside the world's files, read again when a server starts with that staging
// folder. It says for which game the world was staged, what to show about it,
// which paths in a server folder mean the server already has a world, and which
// settings to point at the world. It names no files (whatever lies under
// `files/` is the world) and no source paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace vantrel::core::engine::world_import {

// One line of display information about a world: a caption and its value.
struct Fact {
  std::string label;
  std::string value;

  friend bool operator==(const Fact&, const Fact&) = default;
};

struct World {
  std::string name;  // as the importer found it; shown trimmed
  std::vector<Fact> facts;

  friend bool operator==(const World&, const World&) = default;
};

// One setting in an INI file of the server, made once the world's files are in
// place.
struct IniEdit {
  std::string file;  // relative to the server folder, "/"-separated; need not exist
  std::string section;
  std::string key;
  std::string value;

  friend bool operator==(const IniEdit&, const IniEdit&) = default;
};

// One setting in a JSON file of the server, always stored as a JSON string.
struct JsonEdit {
  std::string file;  // relative to the server folder, "/"-separated; need not exist
  std::string key;   // dotted path inside the top-level object
  std::string value;

  friend bool operator==(const JsonEdit&, const JsonEdit&) = default;
};

// The record format this build writes and the only one it applies.
inline constexpr std::uint32_t kStagedFormat = 1;

struct Staged {
  std::uint32_t format = kStagedFormat;
  std::string game;  // the descriptor id the world was staged for
  std::optional<World> world;
  // Patterns relative to the server folder; any match means the server has a
  // world.
  std::vector<std::string> present;
  std::vector<IniEdit> ini;
  std::vector<JsonEdit> json;

  friend bool operator==(const Staged&, const Staged&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, Fact& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, World& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, IniEdit& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, JsonEdit& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Staged& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Fact& value);
void write_value(json::Node& out, const World& value);
void write_value(json::Node& out, const IniEdit& value);
void write_value(json::Node& out, const JsonEdit& value);
void write_value(json::Node& out, const Staged& value);

}  // namespace vantrel::core::engine::world_import
