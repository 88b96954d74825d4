// The importer of Palworld worlds. A world is a folder holding Level.sav and
// LevelMeta.sav; a dedicated server keeps it under Saved/SaveGames/0 in a folder named by
// its world id and loads the one its GameUserSettings.ini names. The importer stages the
// world under its id, the server settings found in the pick, and points both server
// settings folders at the world. It reads no save file, only GameUserSettings.ini.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/import/importer.hpp"

namespace vantrel::core::engine::world_import {

[[nodiscard]] ImportOutcome import_palworld_world(const WorldPick& pick, const ImportOptions& options);

// The plan for the world in the folder `root` (empty: the top of the pick).
[[nodiscard]] ImportOutcome stage_palworld_world(const WorldPick& pick, std::string_view root);

// The entries named `file_name` (ASCII case ignored) in a server settings folder
// (…/Config/WindowsServer first, then …/Config/LinuxServer), each group in byte order.
[[nodiscard]] std::vector<std::string> find_server_config_files(std::span<const PickEntry> entries,
                                                                std::string_view file_name);

// The world a GameUserSettings.ini read into the pick's contents names, if any.
[[nodiscard]] std::optional<std::string> read_dedicated_server_name(const WorldPick& pick, std::string_view path);

// Whether no part of the folder is a "backup" folder.
[[nodiscard]] bool lies_outside_backup(std::string_view folder);

// The bytes of the world's files that a staging copies.
[[nodiscard]] std::uint64_t palworld_world_size(std::span<const PickEntry> entries, std::string_view root);

// FNV-1a over each entry below `root`: its path's bytes, then its size's 8 bytes, low first.
[[nodiscard]] std::uint64_t hash_world_entries(std::span<const PickEntry> entries, std::string_view root,
                                               std::uint64_t start);

}  // namespace vantrel::core::engine::world_import
