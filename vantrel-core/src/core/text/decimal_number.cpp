#include "core/text/decimal_number.hpp"

#include <charconv>
#include <string>

namespace vantrel::core {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t largest) {
  // from_chars takes no sign for an unsigned number, so only digits get through.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value > largest) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, std::uint64_t largest) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal(text, largest);
}

std::string grouped_decimal(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  grouped.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped;
}

}  // namespace vantrel::core
