#include "core/minecraft/path_segments.hpp"

namespace vantrel::core::minecraft {

std::optional<std::string> split_path_segments(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace vantrel::core::minecraft
