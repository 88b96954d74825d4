// Geyser's Bedrock connection settings written into its YAML file in the server folder,
// line by line: only the lines of the keys being set change; comments, order, other keys
// and lists stay as they were. Nothing here ends an install: every problem is one line in
// the install's log, and a run that fails part way writes nothing.
#pragma once

#include <filesystem>

#include "game/minecraft/install/install_context.hpp"
#include "game/protocol/modpack_request.hpp"

namespace vantrel::game::minecraft_yaml {

// Applies the settings in order. A path that would leave the server folder does nothing.
void apply_geyser_settings(const std::filesystem::path& server_folder, const protocol::GeyserConfig& config,
                           const minecraft_install::LogSink& log);

}  // namespace vantrel::game::minecraft_yaml
