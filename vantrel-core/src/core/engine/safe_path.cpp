#include "core/engine/safe_path.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

bool is_reserved_character(char c) { return std::string_view("<>:\"\\|?*{}").find(c) != std::string_view::npos; }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

bool is_safe_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.back() == ' ' || part.back() == '.') return false;
  return !is_device_name_part(part);
}

// `longer` is `shorter` followed by "/" and anything.
bool extends_with_slash(std::string_view longer, std::string_view shorter) {
  return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

}  // namespace

bool is_device_name_part(std::string_view part, char lowest_port) {
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= lowest_port &&
         stem[3] <= '9';
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t at = 0; at < path.size();) {
    unicode::Decoded d = unicode::decode_at(path, at);
    if (d.valid && (is_control(d.scalar) || (d.scalar < 0x80 && is_reserved_character(static_cast<char>(d.scalar))))) {
      return false;
    }
    at += d.length;
  }
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    if (!is_safe_part(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void check_server_path(std::string_view path, std::string_view subject, std::vector<std::string>& problems) {
  if (path.empty()) return;
  // The operating system ends a path at its first NUL, so "..\0" would be opened as "..":
  // a control character anywhere makes the path unusable, and it is not echoed back.
  for (std::size_t at = 0; at < path.size();) {
    unicode::Decoded d = unicode::decode_at(path, at);
    if (d.valid && is_control(d.scalar)) {
      problems.push_back(fmt::format("{} holds a control character, which no file name may contain.", subject));
      return;
    }
    at += d.length;
  }
  if (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':')) {
    problems.push_back(
        fmt::format("{} is given as \"{}\", and it has to be inside the server's own folder.", subject, path));
    return;
  }
  for (std::size_t start = 0;;) {
    std::size_t separator = path.find_first_of("/\\", start);
    std::string_view piece = path.substr(start, separator == std::string_view::npos ? separator : separator - start);
    if (piece == "..") {
      problems.push_back(
          fmt::format("{} is given as \"{}\", which points outside the server's own folder.", subject, path));
      return;
    }
    if (separator == std::string_view::npos) return;
    start = separator + 1;
  }
}

bool is_enclosed_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  const bool drive =
      name.size() > 1 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  if (name.starts_with('/') || name.starts_with('\\') || drive) return false;
  std::size_t depth = 0;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool paths_overlap(std::string_view a, std::string_view b) {
  std::string la = unicode::to_lower(a);
  std::string lb = unicode::to_lower(b);
  return la == lb || extends_with_slash(la, lb) || extends_with_slash(lb, la);
}

bool path_is_within(std::string_view inner, std::string_view outer) {
  std::string li = unicode::to_lower(inner);
  std::string lo = unicode::to_lower(outer);
  return li == lo || extends_with_slash(li, lo);
}

}  // namespace vantrel::core::engine
