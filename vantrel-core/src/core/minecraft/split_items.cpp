#include "core/minecraft/split_items.hpp"

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {

std::vector<std::string> split_trimmed_items(std::string_view text, char first, char second) {
  std::vector<std::string> items;
  std::size_t from = 0;
  for (;;) {
    const std::size_t cut = text.find_first_of(std::string{first, second}, from);
    const std::string_view piece = unicode::trim_white_space(
        text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    if (!piece.empty()) items.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return items;
}

}  // namespace vantrel::core::minecraft
