// Text from another program or from a client, made fit for one line of a log: terminal
// escape sequences taken out, and control characters written as escapes, so that no such
// text can end a line, forge the next one or steer the terminal it is read in.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core {

// The text without terminal escape sequences: CSI sequences (ESC "[" or U+009B, then
// parameter and intermediate bytes, then one final byte), command strings (ESC "]", "P",
// "X", "^" or "_", or U+009D, U+0090, U+0098, U+009E, U+009F, running to BEL, ESC "\" or
// U+009C, or to the end of the text) and the two-byte ESC sequences. A sequence cut
// short by the end of the text goes too. Everything else is kept as it is.
[[nodiscard]] std::string strip_terminal_escapes(std::string_view text);

// The text with every control character written as an escape: "\n", "\r" and "\t" for
// those three, "\u" and four hexadecimal digits for the other characters below U+0020,
// U+007F and U+0080 to U+009F. Other characters, and bytes that are not UTF-8, are kept.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

}  // namespace vantrel::core
