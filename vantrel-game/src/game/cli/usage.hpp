// The usage text of vantrel-game, printed for --help and as the error of an unknown
// subcommand. It does not name the commands meant for the desktop application alone.
#pragma once

#include <string_view>

namespace vantrel::game::cli {

// Without a final newline; whoever prints it adds one.
extern const std::string_view usage_text;

// The usage of `open`, printed for -h or --help among its words; without a final newline.
extern const std::string_view open_usage_text;

}  // namespace vantrel::game::cli
