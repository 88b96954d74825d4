// What passes between world staging and a game's importer, and the table through which
// staging finds the importer of a game. An importer never touches the disk: it sees what
// the player picked as a listing of paths and sizes, asks staging for the first bytes of
// the files it needs, and answers with a plan that staging checks and carries out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/import/staged_world.hpp"
#include "core/json/box.hpp"

namespace vantrel::core::engine::world_import {

// One file of the pick.
struct PickEntry {
  std::string path;        // relative, "/"-separated, no "." or ".." parts, UTF-8
  std::uint64_t size = 0;  // a folder file's listed size, a zip entry's declared size

  friend bool operator==(const PickEntry&, const PickEntry&) = default;
};

struct WorldPick {
  std::vector<PickEntry> entries;
  std::optional<std::string> name;  // the folder's name, or the zip's without its extension
  // The first bytes of every path the importer asked for, at most what it asked for.
  std::map<std::string, std::string> contents;
};

struct ImportOptions {
  std::optional<std::string> runtime_version;  // the game version the server will run
  std::optional<std::string> world;            // the id of the candidate the player chose
};

struct FileRequest {
  std::string path;  // an entry's path
  std::uint64_t max_bytes = 0;

  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};

struct ImportCandidate {
  std::string id;  // what the player passes as --world
  std::string label;
  std::optional<std::string> detail;  // shown in parentheses after the label
  std::uint64_t size_bytes = 0;

  friend bool operator==(const ImportCandidate&, const ImportCandidate&) = default;
};

struct FileCopy {
  std::string from;  // an entry's path
  std::string to;    // under the staging folder's files/, and so under the server folder
  // The world is whole without it (a backup copy): one that cannot be read is left out,
  // with a note, rather than refuse the world.
  bool optional = false;

  friend bool operator==(const FileCopy&, const FileCopy&) = default;
};

struct StagePlan {
  std::vector<std::string> warnings;  // reported after staging; they do not stop it
  std::vector<FileCopy> copies;       // in copy order
  std::vector<std::string> present;   // at least one pattern
  std::vector<IniEdit> ini;
  std::vector<JsonEdit> json;
  std::optional<World> world;
  // Server settings the importer derived from the world, for the desktop application.
  std::map<std::string, json::Box> settings;

  friend bool operator==(const StagePlan&, const StagePlan&) = default;
};

// Written as the snake_case text of its name.
enum class ImportRefusalCode : std::uint8_t {
  no_importer,
  no_world,
  unsupported_world,
  too_new,
  too_large,
  unsafe_path,
  read_failed,
};

[[nodiscard]] std::string_view refusal_code_text(ImportRefusalCode code);

struct ImportRefusal {
  ImportRefusalCode code = ImportRefusalCode::read_failed;
  std::string message;  // a whole sentence for the player

  friend bool operator==(const ImportRefusal&, const ImportRefusal&) = default;
};

// The refusal of a `world` option that names none of the worlds in the pick: it names the
// ids the option could have been, in `ids`' order, at most 32 of them.
[[nodiscard]] ImportRefusal unmatched_world_refusal(std::string_view world, std::span<const std::string> ids);

// The importer's answer to one call.
namespace import_outcome {
// Read these files' first bytes into the pick's contents and call again.
struct NeedFiles {
  std::vector<FileRequest> requests;
  friend bool operator==(const NeedFiles&, const NeedFiles&) = default;
};
// The pick holds several worlds: the player chooses one with --world.
struct Choose {
  std::vector<ImportCandidate> candidates;
  friend bool operator==(const Choose&, const Choose&) = default;
};
struct Stage {
  StagePlan plan;
  friend bool operator==(const Stage&, const Stage&) = default;
};
struct Refuse {
  ImportRefusal refusal;
  friend bool operator==(const Refuse&, const Refuse&) = default;
};
}  // namespace import_outcome

using ImportOutcome =
    std::variant<import_outcome::NeedFiles, import_outcome::Choose, import_outcome::Stage, import_outcome::Refuse>;

// An import function: a pure function of the pick and the options. Everything it cannot
// handle is a `Refuse`.
using ImportFunction = ImportOutcome (*)(const WorldPick& pick, const ImportOptions& options);

struct WorldImporter {
  std::string_view game;  // compared exactly with the descriptor's id
  ImportFunction import_world = nullptr;
};

// Every game whose worlds can be imported, in a fixed order.
[[nodiscard]] std::span<const WorldImporter> world_importers();

// The entry of `importers` whose game is exactly `game_id`, or none.
[[nodiscard]] const WorldImporter* find_world_importer(std::span<const WorldImporter> importers,
                                                       std::string_view game_id);

}  // namespace vantrel::core::engine::world_import
