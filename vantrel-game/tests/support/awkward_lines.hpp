// Console lines that are hard to write as JSON: every control byte, quotes and reverse
// solidi, text that was invalid UTF-8 before the pump made it valid, characters outside
// the basic plane, the longest line a pump passes on, and lines that look like JSON
// themselves. For tests that show the console's fast paths write what the plain event
// writer writes.
#pragma once

#include <string>
#include <vector>

namespace vantrel::game::testing {

struct AwkwardLine {
  std::string name;
  std::string text;
};

[[nodiscard]] std::vector<AwkwardLine> awkward_console_lines();

}  // namespace vantrel::game::testing
