// The importer of Hytale worlds. A universe is a folder holding one folder per world under
// worlds/, each with a config.json; on a server it sits beside the server's config.json,
// mods/ and permission files. The importer stages the whole universe (credentials and
// backups left out), the server's mods and permission files, and points the server's
// config.json at the universe's default world. It reads only configuration files.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/import/importer.hpp"

namespace vantrel::core::engine::world_import {

[[nodiscard]] ImportOutcome import_hytale_world(const WorldPick& pick, const ImportOptions& options);

// The universe root of a world's ".../worlds/<world>/config.json" path: the text before
// that worlds folder (empty when it is the first part); none for any other path.
[[nodiscard]] std::optional<std::string> universe_root_of(std::string_view path);

// The worlds directly in the root's worlds/ folder that hold a config.json, in byte order.
[[nodiscard]] std::vector<std::string> hytale_world_names(std::span<const PickEntry> entries, std::string_view root);

// The player records directly in the root's players/ folder.
[[nodiscard]] std::size_t count_hytale_players(std::span<const PickEntry> entries, std::string_view root);

// The name shown for the universe at `root`; empty when nothing fits.
[[nodiscard]] std::string universe_display_name(const WorldPick& pick, std::string_view root);

// Whether the pick lists `path` and its bytes have not been read yet.
[[nodiscard]] bool needs_reading(const WorldPick& pick, std::string_view path);

// Sign-in and account files, which never leave the computer they were made on.
[[nodiscard]] bool is_credential_path(std::string_view path);

// Backups the game or the player left, which a new server does not need.
[[nodiscard]] bool is_backup_file(std::string_view path);

}  // namespace vantrel::core::engine::world_import
