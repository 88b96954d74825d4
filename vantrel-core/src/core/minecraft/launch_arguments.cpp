#include "core/minecraft/launch_arguments.hpp"

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {

std::string substitute_placeholders(std::string_view text, std::span<const Placeholder> table) {
  std::string current(text);
  std::string pattern;
  std::string next;
  for (const Placeholder& pair : table) {
    pattern.assign("${").append(pair.key).append("}");
    std::size_t at = current.find(pattern);
    if (at == std::string::npos) continue;
    next.clear();
    std::size_t start = 0;
    for (; at != std::string::npos; at = current.find(pattern, start)) {
      next.append(current, start, at - start).append(pair.value);
      start = at + pattern.size();
    }
    next.append(current, start);
    current.swap(next);
  }
  return current;
}

std::string expand_argument_tokens(std::string_view text, std::span<const Placeholder> table) {
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded d = unicode::decode_at(text, i);
    // A byte that is not UTF-8 is no white space and stays as it is.
    if (!d.valid || !unicode::is_white_space(d.scalar)) compact.append(text.substr(i, d.length));
    i += d.length;
  }
  return substitute_placeholders(compact, table);
}

std::vector<std::string> expand_legacy_arguments(std::string_view text, std::span<const Placeholder> table) {
  std::string lines(text);
  for (char& c : lines) {
    if (c == ' ') c = '\n';
  }
  const std::string expanded = substitute_placeholders(lines, table);
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= expanded.size()) {
    std::size_t end = expanded.find('\n', start);
    if (end == std::string::npos) end = expanded.size();
    if (end > start) words.emplace_back(expanded, start, end - start);
    start = end + 1;
  }
  return words;
}

}  // namespace vantrel::core::minecraft
