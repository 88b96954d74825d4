// The importer of Terraria worlds. A world is one .wld file; the importer reads only its
// header (name, seed, version, size, game mode) from the file's first bytes and stages the
// file where the Terraria server looks for it, with its backup when there is one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/import/header_text.hpp"
#include "core/engine/import/importer.hpp"

namespace vantrel::core::engine::world_import {

[[nodiscard]] ImportOutcome import_terraria_world(const WorldPick& pick, const ImportOptions& options);

// What a .wld header holds, as far as an import needs it.
struct WldHeader {
  std::string name;                 // may be empty
  std::optional<std::string> seed;  // absent before version 179
  std::uint32_t version = 0;        // 135 to 10,000
  std::int32_t height = 0;
  std::int32_t width = 0;  // decides the size class
  std::uint32_t mode = 0;  // the game mode; before version 209 the expert flag (0 or 1)

  friend bool operator==(const WldHeader&, const WldHeader&) = default;
};

// The header at the start of `bytes` (which may be only the file's first bytes).
[[nodiscard]] std::expected<WldHeader, HeaderFailure> read_wld_header(std::string_view bytes);

// A header text at `position`: at most 4,096 bytes (`read_length_prefixed_text`).
[[nodiscard]] std::expected<std::string, HeaderFailure> read_wld_text(std::string_view bytes, std::size_t& position);

// The first entry whose path is exactly `path`.
[[nodiscard]] std::optional<PickEntry> find_pick_entry(std::span<const PickEntry> entries, std::string_view path);

// A Terraria server release whose newest readable world version is known.
struct TerrariaRelease {
  std::string_view release;
  std::uint32_t highest_world_version = 0;
};

[[nodiscard]] std::span<const TerrariaRelease> terraria_releases();

}  // namespace vantrel::core::engine::world_import
