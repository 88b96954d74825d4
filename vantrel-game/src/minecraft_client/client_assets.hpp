// The game assets and log configuration of a client install: the version's asset index and
// every object it names under base/assets (objects downloaded by twenty workers from
// Mojang's resources host, each checked against its own hash), and the client's log
// configuration under base/log-configs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/minecraft/version_info.hpp"
#include "game/minecraft_client/install_options.hpp"

namespace vantrel::game::minecraft_client {

// What the asset workers of one run share; it lives for one call of
// `install_client_assets`.
struct AssetDownloadRun {
  std::mutex names_lock;           // guards names
  std::vector<std::string> names;  // hashes still to fetch, taken from the end
  std::mutex error_lock;           // guards error
  // The failure that ended the run: the first one only, so a download cancelled because of
  // it never hides its cause.
  std::optional<std::string> error;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::string resources_address;  // Mojang's resources host, no trailing '/'
};

// Makes the index and every object it names present. Fails with "The version names no
// assets.", "The asset index has no id.", "The game's version file names its asset index
// oddly." (an id that is not one plain file name), the index download's text, "The asset
// index could not be read: {}", or the first object download failure.
[[nodiscard]] std::expected<void, std::string> install_client_assets(const std::filesystem::path& base,
                                                                     const core::minecraft::VersionInfo& version,
                                                                     const ProgressContext& progress);

// One worker: fetches names from the end of the list into `objects` until the list is
// empty, the stop flag is up, or a download fails (which records the failure and raises the
// flag).
void download_assets_worker(AssetDownloadRun& shared, std::filesystem::path objects);

// Fetches logging > client > file into base/log-configs/{id} unless it is there already;
// nothing to do when the version names none. An id that could name another folder fails
// with "The game's version file names its log settings oddly.".
[[nodiscard]] std::expected<void, std::string> install_log_config(const std::filesystem::path& base,
                                                                  const core::minecraft::VersionInfo& version);

}  // namespace vantrel::game::minecraft_client
