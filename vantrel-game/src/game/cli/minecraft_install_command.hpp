// `vantrel-game minecraft-install --server-dir S --runtime-dir R [options]`: a Minecraft
// Java server folder prepared outside of any run (server, loader, Java, Modrinth mods and
// modpack), its outcome as one JSON line on standard output and the install's own lines on
// standard error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "game/minecraft/install/install_server.hpp"

namespace vantrel::game::cli {

// The usage, printed for -h or --help among the words; without a final newline.
extern const std::string_view minecraft_install_usage_text;

// The exit status (0, or 1 after a failed install whose line was printed), or a refusal of
// the command line, which prints nothing on standard output. An option the command does
// not know is refused, so a misspelt one never lets an install go on without it.
[[nodiscard]] std::expected<int, std::string> cli_minecraft_install(const std::vector<std::string>& args);

// The result object of a finished install; `jar_path` relative to the server folder when
// the jar lies inside it, with forward slashes.
[[nodiscard]] core::json::Value installed_server_json(const std::filesystem::path& server_folder,
                                                      const minecraft_install::InstalledServer& installed);

}  // namespace vantrel::game::cli
