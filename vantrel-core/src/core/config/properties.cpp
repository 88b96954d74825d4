#include "core/config/properties.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/unicode.hpp"

namespace vantrel::core::config {
namespace {

// Lines split at line feeds only: a carriage return stays in its line, and the text after
// the last line feed is a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::optional<std::string_view> setting_key(std::string_view line) {
  std::string_view t = unicode::trim_white_space(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return unicode::trim_white_space(t.substr(0, eq));
}

template <class Line>
std::string join_without_trailing_blanks(std::vector<Line>& lines) {
  while (!lines.empty() && unicode::trim_white_space(lines.back()).empty()) lines.pop_back();
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

}  // namespace

std::string remove_properties_keys(std::string_view text, std::span<const std::string> keys) {
  if (text.empty() || keys.empty()) return std::string(text);
  std::vector<std::string_view> kept;
  for (std::string_view line : split_lines(text)) {
    auto key = setting_key(line);
    if (key && std::find(keys.begin(), keys.end(), *key) != keys.end()) continue;
    kept.push_back(line);
  }
  return join_without_trailing_blanks(kept);
}

std::string write_properties_values(std::string_view text, std::span<const PropertiesValue> values,
                                    const PropertiesValueFormatter& format) {
  std::vector<std::string> lines;
  std::vector<bool> written(values.size(), false);
  if (!text.empty()) {
    for (std::string_view line : split_lines(text)) {
      auto key = setting_key(line);
      auto pair = key ? std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == *key; })
                      : values.end();
      if (pair == values.end()) {
        lines.emplace_back(line);
        continue;
      }
      lines.push_back(pair->first + "=" + format(pair->second));
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].first == pair->first) written[i] = true;
      }
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!written[i]) lines.push_back(values[i].first + "=" + format(values[i].second));
  }
  std::string out = join_without_trailing_blanks(lines);
  return out.empty() ? "\n" : out;
}

}  // namespace vantrel::core::config
