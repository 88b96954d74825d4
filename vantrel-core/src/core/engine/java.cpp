#include "core/engine/java.hpp"

namespace vantrel::core::engine {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at the start of `text` as a number, or none when it is empty or
// does not fit 32 bits.
std::optional<std::uint32_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> parse_java_version(std::string_view banner) {
  constexpr std::string_view marker = "version \"";
  std::string_view line;
  for (std::size_t start = 0; start <= banner.size();) {
    std::size_t lf = banner.find('\n', start);
    std::string_view candidate =
        banner.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (candidate.ends_with('\r') && lf != std::string_view::npos) candidate.remove_suffix(1);
    if (candidate.find(marker) != std::string_view::npos) {
      line = candidate;
      break;
    }
    if (lf == std::string_view::npos) return std::nullopt;
    start = lf + 1;
  }

  std::string_view rest = line.substr(line.find(marker) + marker.size());
  std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  std::string_view version = rest.substr(0, quote);

  auto first = leading_number(version);
  if (!first) return std::nullopt;
  if (*first != 1) return first;
  // Old numbering: "1.8.0_402" is Java 8. The second piece starts after the one
  // character that ends the first.
  std::size_t after = version.find_first_not_of("0123456789");
  if (after == std::string_view::npos) return std::nullopt;
  return leading_number(version.substr(after + 1));
}

}  // namespace vantrel::core::engine
