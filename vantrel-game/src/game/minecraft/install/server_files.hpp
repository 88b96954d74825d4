// The Minecraft server files a start request asks for, written into the server folder in
// the form the server reads them: eula.txt, server.properties (merged into what the
// server already has, as ISO-8859-1), ops.json and whitelist.json (replaced), and
// banned-players.json (new bans added to the ones there). Every file is replaced
// atomically, keeping its mode, so a write cut short never leaves half a file. The files
// are the user's: one they keep elsewhere and linked in is read and replaced where the
// link leads, and the link stays; a link to anything but a file (a folder, a pipe, a
// device), to a missing folder or round a loop is refused, and the console says why.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "game/protocol/minecraft_files.hpp"
#include "game/runner/console_lines.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::minecraft_install {

// Writes what `files` asks for. eula.txt and server.properties failures end it with
// `server_file_write_error` after a console line saying why; the JSON files' failures are
// only logged to the server's console through `log`.
[[nodiscard]] std::expected<void, runner::RunnerError> write_minecraft_files(const std::filesystem::path& server_folder,
                                                                             const protocol::MinecraftFiles& files,
                                                                             const runner::HostLogTarget& log);

// "spawn_failed": "The server's {file} could not be written."
[[nodiscard]] runner::RunnerError server_file_write_error(std::string_view file_name);

}  // namespace vantrel::game::minecraft_install
