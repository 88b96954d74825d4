// The game's configuration files and licence acceptance file in the server folder,
// written before each start: settings rendered from the launch context and merged into
// the file's existing text, which is otherwise kept as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/descriptor/config_file.hpp"
#include "core/engine/template.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// Creates the missing parent folders and replaces the whole file through a temporary
// beside it, synchronised to disk before the rename, so that a kill mid-write leaves the
// old file or the new one, never a part. A file that `holds_secret` ends readable by its
// owner only whatever its mode was; any other file keeps the mode it had, and a new one
// is its owner's alone. Refused as spawn_failed.
[[nodiscard]] std::expected<void, RunnerError> write_config_file(const std::filesystem::path& path,
                                                                 std::string_view bytes, bool holds_secret = false);

// One configuration entry of the descriptor: its keys rendered in byte order of the key,
// the file read (a missing file is empty) and decoded, edited by its format, encoded as
// it came and written back. The file holds a secret when a key it keeps renders one: a
// {secret:NAME}, or an {extension:NAME} whose output `secret_outputs` names.
[[nodiscard]] std::expected<void, RunnerError> write_game_config_file(
    const std::filesystem::path& server_folder, const core::descriptor::ConfigFile& entry,
    const core::engine::LaunchContext& context, const std::set<std::string, std::less<>>& secret_outputs = {});

}  // namespace vantrel::game::runner
