// `vantrel-game minecraft-client install|launch|command --base-dir B [options]`: a
// Minecraft Java client prepared for the desktop application (its modpack, version,
// player settings, mods and server list) and, with `launch`, started. JSON lines go to
// standard output for the application, sentences to standard error for a person.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::game::cli {

// The usage, printed for -h or --help among the words; without a final newline.
extern const std::string_view minecraft_client_usage_text;

// The words after `minecraft-client`. The exit status (0; 3 for a modpack whose loader no
// launcher here installs; the game's own status after `launch`), or the message. An
// option the command does not know is refused.
[[nodiscard]] std::expected<int, std::string> cli_minecraft_client(const std::vector<std::string>& args);

}  // namespace vantrel::game::cli
