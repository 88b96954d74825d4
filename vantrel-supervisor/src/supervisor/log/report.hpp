// A report that keeps its own line breaks in the log (a panic with its backtrace), where
// every other line of the log is one line whatever its text holds.
#pragma once

#include <string_view>

namespace vantrel::supervisor {

// Writes "[stamp] " + report + "\n" to standard error in one write, the report unchanged.
// Only for text the program itself made.
void log_report(std::string_view report);

}  // namespace vantrel::supervisor
