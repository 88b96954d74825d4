// The sentence that stands in a console for lines a reader was not shown: the host's own
// clients and the device's browsers are told their gaps in the same words.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel::core {

// "[Vantrel] 12,345 console lines were not shown here." ("1 console line was" for one).
[[nodiscard]] std::string missed_console_lines_text(std::uint64_t lines);

}  // namespace vantrel::core
