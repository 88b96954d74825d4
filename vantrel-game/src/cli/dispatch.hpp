// `cli_main`: the arguments of vantrel-game (program name dropped) turned into one
// subcommand run. The first argument names the subcommand by exact comparison.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::game::cli {

// The exit status, or the one message that process entry prints on standard error
// (status 1). Only `import` ends with a status other than 0 (2 after a refusal).
[[nodiscard]] std::expected<int, std::string> cli_main(const std::vector<std::string>& args);

// The answer of a subcommand whose part of the system this build does not carry yet.
[[nodiscard]] std::string not_available_message(std::string_view subcommand);

}  // namespace vantrel::game::cli
