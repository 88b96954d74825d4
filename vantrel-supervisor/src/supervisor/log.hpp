// Diagnostic lines on standard error: "[time] message", each written whole under one
// lock so that lines of different threads never interleave.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vantrel::supervisor {

// Writes "[stamp] " + line + "\n" to standard error in one write. Control characters in the
// line are written as escapes ("\n", "\u001b"): a line of the log stays one line.
void log_line(std::string_view line);

template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vantrel::supervisor
