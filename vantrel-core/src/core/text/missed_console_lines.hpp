// The sentence that stands in a console for lines a reader was not shown: the host's own
// clients and the device's browsers are told their gaps in the same words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::core {

// "[Vantrel] 12,345 console lines were not shown here." ("1 console line was" for one).
[[nodiscard]] std::string missed_console_lines_text(std::uint64_t lines);

// A line too long to show whole: its first `keep` bytes at most (never part of a character),
// then the sentence that tells what was left out: "... [Vantrel] 12,345 bytes of this line
// were not shown here."
[[nodiscard]] std::string cut_console_line_text(std::string_view line, std::size_t keep);

}  // namespace vantrel::core
