// Turning an answer's bytes into text for people: lossy UTF-8 decoding, white space
// collapsed to single spaces, and excerpts counted in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::supervisor::http {

// The bytes as UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// Valid UTF-8 split at Unicode White_Space and joined again with single spaces; no
// leading or trailing space remains.
[[nodiscard]] std::string collapse_white_space(std::string_view text);

// The first `count` characters (Unicode scalar values) of valid UTF-8.
[[nodiscard]] std::string first_characters(std::string_view text, std::size_t count);

}  // namespace vantrel::supervisor::http
