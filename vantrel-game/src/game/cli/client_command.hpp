// `vantrel-game client plan|launch <game.json or slug>`: starts the player's own copy of a
// game so that it joins a server, or only says how it would. The decisions and the start
// belong to the client plan; this is the grammar, the inputs and how the outcome reaches
// the terminal.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::game::cli {

// The client usage, without a final line feed.
extern const std::string_view client_usage_text;

// The words after `client`. Success also for `launch --json` whatever came of the start;
// the error is the whole message for standard error.
[[nodiscard]] std::expected<void, std::string> cli_client(const std::vector<std::string>& args);

}  // namespace vantrel::game::cli
