// The game's configuration files and licence acceptance file in the server folder,
// written before each start: settings rendered from the launch context and merged into
// the file's existing text, which is otherwise kept as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/descriptor/config_file.hpp"
#include "core/engine/template.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// Creates the missing parent folders and writes the whole file. A new file is made
// readable by its owner only, since rendered settings can carry secrets; an existing
// file keeps its mode. Refused as spawn_failed.
[[nodiscard]] std::expected<void, RunnerError> write_config_file(const std::filesystem::path& path,
                                                                 std::string_view bytes);

// One configuration entry of the descriptor: its keys rendered in byte order of the key,
// the file read (a missing file is empty) and decoded, edited by its format, encoded as
// it came and written back.
[[nodiscard]] std::expected<void, RunnerError> write_game_config_file(const std::filesystem::path& server_folder,
                                                                      const core::descriptor::ConfigFile& entry,
                                                                      const core::engine::LaunchContext& context);

}  // namespace vantrel::game::runner
