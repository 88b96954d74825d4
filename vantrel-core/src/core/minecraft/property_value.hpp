// Values for a Minecraft server.properties file, which Java reads as ISO-8859-1 with
// backslash escapes: control characters would break a line, a trailing backslash would
// join the next line to it, and characters beyond Latin-1 must be written as "\uXXXX".
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

// The UTF-8 value without characters below U+0020 or from U+007F to U+009F, and, when it
// ends in an odd number of backslashes, without the last one (two stay two).
[[nodiscard]] std::string sanitize_property_value(std::string_view value);

// `sanitize_property_value`, then every character from U+0100 on as "\u" and four
// lower-case hexadecimal digits per UTF-16 code unit ("€" is "\u20ac"). Characters below
// U+0100 stay (still UTF-8 here); a backslash is not doubled.
[[nodiscard]] std::string escape_property_value(std::string_view value);

}  // namespace vantrel::core::minecraft
