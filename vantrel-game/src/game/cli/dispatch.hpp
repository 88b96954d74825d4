// `cli_main`: the arguments of vantrel-game (program name dropped) turned into one
// subcommand run. The first argument names the subcommand by exact comparison.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::game::cli {

// The exit status, or the one message that process entry prints on standard error
// (status 1). `import` (2 after a refusal), `minecraft-client` and `minecraft-install`
// also end with statuses of their own.
[[nodiscard]] std::expected<int, std::string> cli_main(const std::vector<std::string>& args);

}  // namespace vantrel::game::cli
