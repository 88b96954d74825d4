// How a Valheim save shows in a pick: which paths are never part of a world, how the save
// generations of a world folder are named and which of them is the last finished save,
// how an old .fwl pairs with its .db, what Valheim's backup names say, which names can
// name a server's world, and the world's metadata header. Pure functions of path texts
// and bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/engine/import/header_text.hpp"
#include "core/engine/import/importer.hpp"

namespace vantrel::core::engine::world_import {

// Character files, logs, preferences, player lists, Steam's cloud record and map caches:
// never a world, never copied, never counted.
[[nodiscard]] bool is_left_out_valheim_path(std::string_view path);

// A save file of a world folder: "_main.{generation}.{rest}".
struct SaveFileName {
  std::uint64_t generation = 0;
  std::string rest;  // "fwl2", "db2", "ok", or anything after the second dot

  friend bool operator==(const SaveFileName&, const SaveFileName&) = default;
};

[[nodiscard]] std::optional<SaveFileName> parse_save_generation(std::string_view file_name);

// Whether the pick lists "{folder}/_main.{generation}.{extension}" exactly.
[[nodiscard]] bool save_file_listed(std::span<const PickEntry> entries, std::string_view folder,
                                    std::uint64_t generation, std::string_view extension);

// The highest generation of `folder` whose three save files are all listed; `complete` is
// one known complete generation.
[[nodiscard]] std::uint64_t latest_complete_generation(std::span<const PickEntry> entries, std::string_view folder,
                                                       std::uint64_t complete);

// The path relative to `folder` of one of the world's files at `generation` (its save
// files of that generation, its chunk files at any depth), or none.
[[nodiscard]] std::optional<std::string> is_world_folder_file(std::string_view folder, std::uint64_t generation,
                                                              std::string_view path);

// The .db beside a pre-1.0 world's .fwl, names compared ignoring ASCII case.
[[nodiscard]] std::optional<PickEntry> find_valheim_db(std::span<const PickEntry> entries, std::string_view fwl_path);

// A folder world: its folder (empty at the top of the pick) and its last finished save.
struct ValheimFolderLocation {
  std::string folder;
  std::uint64_t generation = 0;

  friend bool operator==(const ValheimFolderLocation&, const ValheimFolderLocation&) = default;
};
// A world from before Valheim 1.0: its metadata and data files.
struct ValheimFileLocation {
  std::string fwl;
  std::string db;

  friend bool operator==(const ValheimFileLocation&, const ValheimFileLocation&) = default;
};
using ValheimLocation = std::variant<ValheimFolderLocation, ValheimFileLocation>;

namespace valheim_backup {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct Undated {
  friend bool operator==(const Undated&, const Undated&) = default;
};
struct Dated {
  std::string date;  // "2025-03-14"
  friend bool operator==(const Dated&, const Dated&) = default;
};
}  // namespace valheim_backup
using ValheimBackup = std::variant<valheim_backup::None, valheim_backup::Undated, valheim_backup::Dated>;

struct ValheimWorld {
  std::string name;  // the location name, a backup suffix taken off when the rest is usable
  ValheimLocation location;
  std::optional<std::string> base;  // the name before "_backup", for a backup
  ValheimBackup backup;
  std::uint64_t size = 0;

  friend bool operator==(const ValheimWorld&, const ValheimWorld&) = default;
};

// The world found at `location` under the location name, with its backup reading.
[[nodiscard]] ValheimWorld describe_valheim_world(std::string_view location_name, ValheimLocation location,
                                                  std::uint64_t size);

// 1 to 100 bytes, a safe world path without "/", not starting with a space or "-".
[[nodiscard]] bool is_usable_world_name(std::string_view name);

// What a world's metadata file (.fwl, or "_main.N.fwl2") starts with.
struct FwlHeader {
  std::string name;
  std::string seed_name;
  std::int32_t version = 0;  // 1 to 1,000
  std::int32_t seed = 0;

  friend bool operator==(const FwlHeader&, const FwlHeader&) = default;
};

[[nodiscard]] std::expected<FwlHeader, HeaderFailure> read_fwl_header(std::string_view bytes);

// A header text at `position`: at most 1,024 bytes (`read_length_prefixed_text`).
[[nodiscard]] std::expected<std::string, HeaderFailure> read_fwl_text(std::string_view bytes, std::size_t& position);

[[nodiscard]] std::string valheim_metadata_path(const ValheimWorld& world);

// The metadata file, then the marker ("ok") of a folder world or the .db of an old one.
[[nodiscard]] std::array<FileRequest, 2> valheim_file_requests(const ValheimWorld& world);

// Larger worlds first; equal sizes by metadata path in byte order.
[[nodiscard]] bool valheim_world_order(const ValheimWorld& a, const ValheimWorld& b);

}  // namespace vantrel::core::engine::world_import
