// The modpack keys of a server's loader record: "modpackFiles", the mods the installed pack
// put into mods/, and "modpackProjects", its projects. Replacing them first removes the
// mods the previous pack placed that the new one lacks; mods installed on their own and
// files the user added are never touched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "game/minecraft/install/install_context.hpp"

namespace vantrel::game::minecraft_modpack {

// Writes the two keys (an install without a modpack passes empty lists). A record that has
// none to replace and gets none is not written. Failure: "The server's modpack record
// could not be written: {}".
[[nodiscard]] std::expected<void, std::string> write_modpack_record(const std::filesystem::path& server_folder,
                                                                    const std::vector<std::string>& files,
                                                                    const std::vector<std::string>& projects,
                                                                    const minecraft_install::LogSink& log);

}  // namespace vantrel::game::minecraft_modpack
