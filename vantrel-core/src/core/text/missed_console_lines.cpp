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

}  // namespace vantrel::core
