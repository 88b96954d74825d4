#include "core/engine/import/world_paths.hpp"

#include <fmt/format.h>

#include "core/config/ini.hpp"
#include "core/engine/safe_path.hpp"

namespace vantrel::core::engine::world_import {

namespace {

constexpr std::string_view kCharactersWindowsRefuses = "<>\"*?|";

bool is_plain_world_name(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.back() == ' ' || part.back() == '.') return false;
  if (part.find_first_of(kCharactersWindowsRefuses) != std::string_view::npos) return false;
  // Unlike descriptor paths, COM0 and LPT0 count as devices here: Windows
  // treats them so.
  return !is_device_name_part(part, '0');
}

// Calls `visit` with each "/"-separated part; a doubled or trailing "/" gives
// an empty part. False as soon as `visit` gives false.
template <class Visit>
bool all_parts(std::string_view text, Visit visit) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    if (!visit(text.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool is_safe_world_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find_first_of(":\\") != std::string_view::npos) return false;
  if (config::has_control_char(path)) return false;
  return all_parts(path, is_plain_world_name);
}

bool is_safe_present_pattern(std::string_view pattern) {
  std::string literal(pattern);
  for (char& c : literal) {
    if (c == '*') c = 'x';
  }
  if (!is_safe_world_path(literal)) return false;
  return all_parts(pattern,
                   [](std::string_view part) { return part == "*" || part.find('*') == std::string_view::npos; });
}

bool is_safe_ini_edit(const IniEdit& edit) {
  if (!is_safe_world_path(edit.file)) return false;
  if (edit.section.empty() || config::has_control_char(edit.section) || edit.section.find(']') != std::string::npos) {
    return false;
  }
  if (edit.key.empty() || config::has_control_char(edit.key) || edit.key.find_first_of("()=[]") != std::string::npos) {
    return false;
  }
  return !config::has_control_char(edit.value);
}

bool is_safe_json_edit(const JsonEdit& edit) {
  if (!is_safe_world_path(edit.file) || edit.key.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = edit.key.find('.', start);
    std::string_view segment = std::string_view(edit.key).substr(start, dot == std::string::npos ? dot : dot - start);
    if (segment.empty() || config::has_control_char(segment)) return false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return !config::has_control_char(edit.value);
}

std::string join_path_text(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}/{}", prefix, name);
}

std::string parent_path_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

std::string last_path_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string format_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKib = 1024;
  constexpr std::uint64_t kMib = 1024 * 1024;
  if (bytes < kMib) {
    const std::uint64_t kib = bytes / kKib + (bytes % kKib != 0 ? 1 : 0);
    return fmt::format("{} KB", kib == 0 ? 1 : kib);
  }
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(kMib));
}

}  // namespace vantrel::core::engine::world_import
