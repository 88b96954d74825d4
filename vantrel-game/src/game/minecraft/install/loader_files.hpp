// Looking at and clearing the files a loader leaves in a Minecraft server folder: whether a
// loader's files for a version are there (when the folder has no record), which loader
// build is installed, and the removal of a previous loader's files when the loader or the
// version changes. Mods, plugins, worlds, settings and the mods and modpack keys of the
// loader record are never touched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game/minecraft/install/install_context.hpp"
#include "supervisor/minecraft_fetch/folder_jars.hpp"

namespace vantrel::game::minecraft_install {

// An entry of the listing is named "paper-{version}-….jar".
[[nodiscard]] bool has_paper_jar_for(std::string_view mc_version, supervisor::FolderListing& listing);
// An entry of the listing is named "{version}-…".
[[nodiscard]] bool has_entry_with_prefix(std::string_view mc_version, supervisor::FolderListing& listing);

// Whether the loader's files for this Minecraft version are in the folder; vanilla and
// unknown loaders never are. Anything unreadable counts as absent.
[[nodiscard]] bool installed_loader_files_present(const std::filesystem::path& server_folder, std::string_view loader,
                                                  std::string_view mc_version);

// Removes the launch files, server jars and libraries of whatever loader was installed,
// and reduces the record to its mods and modpack keys (removing it when it has none).
// Failures are ignored; a record that cannot be read is moved aside, never removed.
void remove_previous_loader_files(const std::filesystem::path& server_folder, const LogSink& log);

// The loader build in the folder: Fabric's only loader library, or the build the Forge or
// NeoForge run scripts name. Nothing for other loaders.
[[nodiscard]] std::optional<std::string> detect_installed_loader_version(const std::filesystem::path& server_folder,
                                                                         std::string_view loader);

}  // namespace vantrel::game::minecraft_install
