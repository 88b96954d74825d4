// The game assets and log configuration of a client install: the version's asset index and
// every object it names under base/assets (objects downloaded by twenty workers from
// Mojang's resources host, each checked against its own hash, and a file already there kept
// only when it still matches), the copies by name that old versions read instead of the
// objects, and the client's log configuration under base/log-configs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/minecraft/version_info.hpp"
#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

// Makes the index and every object it names present, and for an index marked "virtual"
// their copies by name under base/assets/virtual/{id}. Fails with "The version names no
// assets.", "The asset index has no id.", "The game's version file names its asset index
// oddly." (an id that is not one plain file name), the index download's text, "The asset
// index could not be read: {}", the first object download failure, or "The game's asset
// index names a file outside its folder: {name}".
[[nodiscard]] std::expected<void, std::string> install_client_assets(const std::filesystem::path& base,
                                                                     const core::minecraft::VersionInfo& version,
                                                                     const ProgressContext& progress);

// For a version whose installed index is marked "map_to_resources": the objects copied by
// name into instance/resources, where those versions read their sounds. Nothing to do for
// any other version, or when the index is not installed. Fails like the copies above.
[[nodiscard]] std::expected<void, std::string> place_legacy_resources(const std::filesystem::path& base,
                                                                      const core::minecraft::VersionInfo& version,
                                                                      const std::filesystem::path& instance);

// Where the game finds its assets when its index is not the plain kind: base/assets/virtual/{id}
// for a "virtual" one, instance/resources for one mapped to resources; nothing otherwise.
[[nodiscard]] std::optional<std::filesystem::path> legacy_assets_folder(const std::filesystem::path& base,
                                                                        const core::minecraft::VersionInfo& version,
                                                                        const std::filesystem::path& instance);

// Fetches logging > client > file into base/log-configs/{id} unless it is there already;
// nothing to do when the version names none. An id that could name another folder fails
// with "The game's version file names its log settings oddly.".
[[nodiscard]] std::expected<void, std::string> install_log_config(const std::filesystem::path& base,
                                                                  const core::minecraft::VersionInfo& version);

}  // namespace vantrel::game::minecraft_client
