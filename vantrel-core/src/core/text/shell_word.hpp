// A text as one word of a POSIX shell command, for the commands a message tells a person
// to run (a chmod of a path that is theirs to open up): the shell reads the word back as
// the very text, whatever quotes, spaces or `$` it holds.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core {

// The text in single quotes, each of its own single quotes written '\''.
[[nodiscard]] std::string shell_quoted(std::string_view text);

// The text as it is when nothing in it means anything to a shell (letters, digits and
// "/._-+:@%,"), else `shell_quoted`.
[[nodiscard]] std::string shell_word(std::string_view text);

}  // namespace vantrel::core
