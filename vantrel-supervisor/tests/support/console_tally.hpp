// What a reader following a console was shown and what it was told it missed: each console
// line it gets is either a line shown or the host's notice that counts lines not shown
// here. Together they must add up to every line printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::test {

// The count of a "[Vantrel] N console lines were not shown here." line; nothing for any
// other line.
[[nodiscard]] std::optional<std::uint64_t> lines_told_missing(std::string_view line);

struct ConsoleTally {
  std::uint64_t shown = 0;
  std::uint64_t told = 0;
  std::uint64_t notices = 0;
  // A notice came with no line shown after it yet (it is told before the next line).
  bool notice_pending = false;
  // Two notices came with no line shown between them.
  bool notices_in_a_row = false;

  // Takes the next console line the reader got; the count it told, for a notice.
  std::optional<std::uint64_t> take(const std::string& line);
  [[nodiscard]] std::uint64_t accounted() const { return shown + told; }
  [[nodiscard]] std::string summary() const;
};

}  // namespace vantrel::test
