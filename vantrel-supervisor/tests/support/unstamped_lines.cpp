#include "support/unstamped_lines.hpp"

#include <regex>

namespace vantrel::test {

std::vector<std::string> unstamped_lines(const std::string& text) {
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch match;
    lines.push_back(std::regex_search(line, match, stamp) ? std::string(match.suffix()) : "UNSTAMPED " + line);
    start = end + 1;
  }
  return lines;
}

}  // namespace vantrel::test
