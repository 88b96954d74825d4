// Cutting the lists people type (mod projects, exclusions, plugin addresses) into items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::minecraft {

// The pieces between either separator, trimmed of Unicode white space, empty ones left
// out, in order. A text of only separators and spaces gives none.
[[nodiscard]] std::vector<std::string> split_trimmed_items(std::string_view text, char first, char second);

}  // namespace vantrel::core::minecraft
