// The run of ASCII digits at the start of a text, as text and as a number: a server's
// player limit on its console, the major and minor numbers of a version id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

// The leading ASCII digits "0" to "9" (possibly none).
[[nodiscard]] std::string leading_digits(std::string_view text);

// The leading digits as an unsigned 32-bit number (leading zeros allowed); nothing for an
// absent text, no leading digit, or a number above 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_leading_number(std::optional<std::string_view> text);

}  // namespace vantrel::core::minecraft
