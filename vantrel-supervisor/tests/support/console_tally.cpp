#include "support/console_tally.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

namespace vantrel::test {

std::optional<std::uint64_t> lines_told_missing(std::string_view line) {
  static const std::regex notice(R"(\[Vantrel\] ([0-9,]+) console lines? (?:were|was) not shown here\.)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(line.begin(), line.end(), match, notice)) return std::nullopt;
  std::string digits = match[1];
  std::erase(digits, ',');
  return std::stoull(digits);
}

std::optional<std::uint64_t> ConsoleTally::take(const std::string& line) {
  if (const auto missed = lines_told_missing(line)) {
    if (notice_pending) notices_in_a_row = true;
    told += *missed;
    ++notices;
    notice_pending = true;
    return missed;
  }
  ++shown;
  notice_pending = false;
  return std::nullopt;
}

std::string ConsoleTally::summary() const {
  return fmt::format("{} lines shown, {} told of in {} notices", shown, told, notices);
}

}  // namespace vantrel::test
