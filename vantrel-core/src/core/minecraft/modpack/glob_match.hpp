// The wildcard patterns people write for override files not to copy ("config/*.toml",
// "**/*.log"), matched against a whole relative path.
#pragma once

#include <string_view>

namespace vantrel::core::minecraft {

// True when the pattern matches all of `text`: "**" any run of characters, "/" included;
// "*" any run without "/"; "?" one character other than "/"; any other byte itself
// (case-sensitive, no escapes). The empty pattern matches only the empty text. Runs in
// time proportional to the lengths multiplied, however many stars the pattern holds.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vantrel::core::minecraft
