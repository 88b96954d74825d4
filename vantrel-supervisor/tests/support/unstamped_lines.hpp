// The lines the program's log wrote, as a test reads them back from standard error: each
// must open with its time stamp, which is checked and taken off.
#pragma once

#include <string>
#include <vector>

namespace vantrel::test {

// The lines of `text`, each without its "[2026-01-02T03:04:05.678Z] " stamp; a line that
// has none is given as "UNSTAMPED <line>", so that a test comparing lines sees it.
[[nodiscard]] std::vector<std::string> unstamped_lines(const std::string& text);

}  // namespace vantrel::test
