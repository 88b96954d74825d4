#include "core/backup/world_folders.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace vantrel::core::backup {
namespace {

bool properties_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string properties_latin1_to_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

// The value of a "level-name" line, or nothing when the line is another one.
std::optional<std::string_view> level_name_value(std::string_view line) {
  while (!line.empty() && properties_blank(line.front())) line.remove_prefix(1);
  constexpr std::string_view key = "level-name";
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  while (!line.empty() && properties_blank(line.front())) line.remove_prefix(1);
  if (line.empty() || (line.front() != '=' && line.front() != ':')) return std::nullopt;
  line.remove_prefix(1);
  while (!line.empty() && properties_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && properties_blank(line.back())) line.remove_suffix(1);
  return line;
}

bool level_plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() >= 256) return false;
  if (name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos) return false;
  return name.back() != ' ' && name.back() != '.';
}

}  // namespace

std::vector<std::string> world_dimension_dirs(const std::optional<std::string>& level_name) {
  std::vector<std::string> names{"worlds"};
  if (level_name) {
    names.push_back(*level_name);
    names.push_back(*level_name + "_nether");
    names.push_back(*level_name + "_the_end");
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string backup_include_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() >= 3 && unicode::is_ascii_letter(text[0]) && text[1] == ':' && text[2] == '/') {
    return "/" + text.substr(0, 1) + "/" + text.substr(3);
  }
  if (text.starts_with('/')) return text;
  return "/" + text;
}

std::optional<std::string> level_name_from_properties(std::string_view bytes) {
  std::optional<std::string_view> found;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = bytes.size();
    if (auto value = level_name_value(bytes.substr(start, end - start))) found = value;
    start = end + 1;
  }
  if (!found) return std::nullopt;
  std::string name = properties_latin1_to_utf8(*found);
  if (!level_plain_folder_name(name)) return std::nullopt;
  return name;
}

}  // namespace vantrel::core::backup
