#include "core/minecraft/leading_number.hpp"

#include <charconv>

namespace vantrel::core::minecraft {

std::string leading_digits(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return std::string(text.substr(0, end));
}

std::optional<std::uint32_t> parse_leading_number(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string digits = leading_digits(*text);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace vantrel::core::minecraft
