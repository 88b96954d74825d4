// Byte budgets for texts that leave the computer in reports. Both cuts count bytes of
// UTF-8 and never fall inside a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::core::reporting {

inline constexpr std::string_view kTruncatedMarker = "[truncated]";
inline constexpr std::string_view kEarlierLinesDroppedMarker = "[earlier lines dropped]\n";

// The text when it fits the budget; otherwise its beginning followed by "[truncated]",
// never longer than the budget. A budget too small for the marker gets the beginning
// alone, cut to the budget.
[[nodiscard]] std::string truncate_text(std::string_view text, std::size_t budget);

// The log when it fits the budget; otherwise "[earlier lines dropped]", a line feed and
// at most `budget` bytes of its end, starting at a whole line when the kept part holds a
// line feed. The marker comes on top of the budget.
[[nodiscard]] std::string truncate_log_tail(std::string text, std::size_t budget);

}  // namespace vantrel::core::reporting
