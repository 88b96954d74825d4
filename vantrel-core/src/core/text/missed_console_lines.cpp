#include "core/text/missed_console_lines.hpp"

#include <fmt/format.h>

namespace vantrel::core {

namespace {

// 12345 as "12,345".
std::string with_thousands_separators(std::uint64_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

}  // namespace

std::string missed_console_lines_text(std::uint64_t lines) {
  if (lines == 1) return "[Vantrel] 1 console line was not shown here.";
  return fmt::format("[Vantrel] {} console lines were not shown here.", with_thousands_separators(lines));
}

std::string cut_console_line_text(std::string_view line, std::size_t keep) {
  if (line.size() <= keep) return std::string(line);
  // Back to the first byte of a character.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{} [Vantrel] {} bytes of this line were not shown here.", line.substr(0, keep),
                     with_thousands_separators(line.size() - keep));
}

}  // namespace vantrel::core
