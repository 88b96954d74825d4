// Writing one console line to a child's standard input.
#pragma once

#include <string_view>

namespace vantrel::supervisor {

// Writes `command` and "\n" in full to the pipe `fd`. False when the write
// fails (for example the child has closed its end). A closed pipe never raises
// SIGPIPE here, whatever this process does with that signal.
[[nodiscard]] bool write_stdin_line(int fd, std::string_view command);

}  // namespace vantrel::supervisor
