// Turning an answer's text into a line for people: white space collapsed to single
// spaces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::supervisor::http {

// Valid UTF-8 split at Unicode White_Space and joined again with single spaces; no
// leading or trailing space remains.
[[nodiscard]] std::string collapse_white_space(std::string_view text);

}  // namespace vantrel::supervisor::http
