// A client instance's mods/ kept in step with the mods of the player's server:
// what is missing is downloaded (at most ten at a time), what is present and
// intact stays, the jars placed earlier and no longer requested go, and the
// mods manifest remembers what is managed. A modpack client instead gets a
// plain download and the pack files the player asked to leave out removed.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "game/minecraft/client/install_options.hpp"
#include "game/minecraft/client/mods_manifest.hpp"

namespace vantrel::game::minecraft_client {

struct ResolvedMod {
  ModFile file;              // what mods/ now holds for the request (itself or its substitute)
  std::string requestedUrl;  // the requested mod's url

  friend bool operator==(const ResolvedMod &, const ResolvedMod &) = default;
};

// Downloads what the list needs into `mods_folder`: a file name holding "/" or
// "\", beginning with "." or empty ends everything at once with "{} is not a
// mod's file name."; a present file without a digest, or one matching its
// digest, is kept; one path is downloaded once. The first failure is returned
// once every worker has ended.
[[nodiscard]] std::expected<void, std::string> download_mods_parallel(const std::filesystem::path &mods_folder,
                                                                      const std::vector<ModFile> &mods,
                                                                      const ProgressContext &progress,
                                                                      const std::function<bool()> &cancel);

// Brings instance/mods in line with `requested` and rewrites the manifest;
// every line goes to `progress`. A manifest that exists but cannot be read ends
// the sync before anything is downloaded or removed.
[[nodiscard]] std::expected<std::vector<ResolvedMod>, std::string> sync_client_mods(
    const std::filesystem::path &instance, const std::vector<ModFile> &requested, const ProgressContext &progress);

// The mods downloaded into instance/mods without a manifest, removals or lines.
[[nodiscard]] std::expected<void, std::string> download_client_mods(const std::filesystem::path &instance,
                                                                    const std::vector<ModFile> &mods);

// Removes instance/mods/{name} for each name (a folder with its content; a link
// itself), saying what it did on `progress`; a name that is not a plain file
// name is refused by a line and a missing one passes silently.
void exclude_pack_mods(const std::filesystem::path &instance, const std::vector<std::string> &names,
                       const ProgressContext &progress = standard_error_progress());

}  // namespace vantrel::game::minecraft_client
