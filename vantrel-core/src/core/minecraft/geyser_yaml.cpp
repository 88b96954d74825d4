#include "core/minecraft/geyser_yaml.hpp"

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {

std::optional<std::string> yaml_key_line(std::string_view line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  if (line[start] == '#' || line[start] == '-') return std::nullopt;
  const std::size_t colon = line.find(':', start);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = unicode::trim_white_space(line.substr(start, colon - start));
  while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
  return std::string(key);
}

std::expected<std::string, std::string> yaml_value_text(const json::Value& value) {
  if (value.is_object()) return std::unexpected("a map is not a value this sets");
  if (!value.is_array()) return json::write_compact(value);
  std::string text = "[";
  bool first = true;
  for (const json::Value& item : value) {
    auto item_text = yaml_value_text(item);
    if (!item_text) return item_text;
    if (!first) text += ", ";
    first = false;
    text += *item_text;
  }
  text += ']';
  return text;
}

}  // namespace vantrel::core::minecraft
