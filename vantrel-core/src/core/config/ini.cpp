#include "core/config/ini.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace vantrel::core::config {
namespace {

using Lines = std::vector<std::string>;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Any bracketed line ends a section, "[]" included; a header followed by a comment does not.
bool is_header_line(std::string_view line) {
  std::string_view t = unicode::trim_white_space(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// End (exclusive) of the section whose header is at `header`.
std::size_t section_end(const Lines& lines, std::size_t header) {
  std::size_t i = header + 1;
  while (i < lines.size() && !is_header_line(lines[i])) ++i;
  return i;
}

// The key an entry line sets, or none for blank, comment and header lines and lines
// without "=".
std::optional<std::string_view> entry_key(std::string_view line) {
  std::string_view rest = unicode::trim_start(line);
  if (rest.empty() || rest.front() == '#' || rest.front() == ';' || rest.front() == '[') return std::nullopt;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return unicode::trim_white_space(line.substr(0, eq));
}

struct KeyLookup {
  std::optional<std::size_t> line;
  bool duplicate = false;
};

// Sections of the same name count as one: a key in two of them is as ambiguous as a key
// written twice in one.
KeyLookup find_key(const Lines& lines, const IniSettingPath& path) {
  KeyLookup found;
  for (std::size_t header = 0; header < lines.size(); ++header) {
    if (!ini_section_matches(path.section, lines[header])) continue;
    std::size_t end = section_end(lines, header);
    for (std::size_t i = header + 1; i < end; ++i) {
      auto key = entry_key(lines[i]);
      if (!key || !unicode::equals_ascii_ignore_case(*key, path.key)) continue;
      if (found.line) {
        found.duplicate = true;
        return found;
      }
      found.line = i;
    }
    header = end - 1;
  }
  return found;
}

// The members of a line's value read as a group "(A=1,B=(x,y),C="t")", each member's
// text kept exactly; none when the value is not such a group.
std::optional<std::vector<std::string>> read_group(std::string_view line) {
  std::string_view value = unicode::trim_white_space(line.substr(line.find('=') + 1));
  if (value.empty() || value.front() != '(') return std::nullopt;

  std::vector<std::string> members;
  std::string current;
  int depth = 1;
  bool in_quotes = false;
  std::size_t i = 1;
  for (;; ++i) {
    if (i >= value.size()) return std::nullopt;
    char c = value[i];
    if (in_quotes) {
      current.push_back(c);
      if (c == '"') {
        in_quotes = false;
      } else if (c == '\\') {
        if (++i >= value.size()) return std::nullopt;
        current.push_back(value[i]);
      }
      continue;
    }
    if (c == '"') {
      in_quotes = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) break;
      --depth;
    } else if (c == ',' && depth == 1) {
      members.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  if (!unicode::trim_white_space(value.substr(i + 1)).empty()) return std::nullopt;
  if (!unicode::trim_white_space(current).empty() || !members.empty()) members.push_back(std::move(current));
  for (const auto& m : members) {
    if (m.find('=') == std::string::npos) return std::nullopt;
  }
  return members;
}

std::string_view member_name(std::string_view member) {
  return unicode::trim_white_space(member.substr(0, member.find('=')));
}

std::string rewrite_group(std::string_view line, const std::vector<std::string>& members) {
  std::string out(line.substr(0, line.find('=') + 1));
  out.push_back('(');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += members[i];
  }
  out.push_back(')');
  return out;
}

std::expected<std::string, std::string_view> value_text(const json::Value& value, bool in_group) {
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_unsigned()) return fmt::format("{}", value.get<std::uint64_t>());
  if (value.is_number_integer()) return fmt::format("{}", value.get<std::int64_t>());
  if (value.is_number_float()) return json::format_float(value.get<double>());
  if (!value.is_string()) return std::unexpected(reason_not_scalar);
  const auto& text = value.get_ref<const std::string&>();
  if (has_control_char(text)) return std::unexpected(reason_control_char);
  if (!in_group) return text;
  // Group members are parsed by the game with its own quoting rules; a quote or backslash
  // could end the member early, so such texts are refused instead of escaped.
  if (text.find_first_of("\"\\") != std::string::npos) return std::unexpected(reason_quote_or_backslash);
  return fmt::format("\"{}\"", text);
}

IniConfigError error(IniConfigErrorKind kind, std::string_view path, std::string_view reason = {}) {
  return IniConfigError{kind, std::string(path), std::string(reason)};
}

Lines split_lines(std::string_view text) {
  Lines lines;
  if (text.empty()) return lines;
  if (text.back() == '\n') text.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    std::string_view piece = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    lines.emplace_back(piece);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::optional<IniConfigError> remove_setting(Lines& lines, std::string_view path_text) {
  auto path = parse_ini_key(path_text);
  if (!path) return std::nullopt;
  KeyLookup found = find_key(lines, *path);
  if (found.duplicate) return error(IniConfigErrorKind::Duplicate, path_text);
  if (!found.line) return std::nullopt;
  std::string& line = lines[*found.line];
  if (!path->member) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*found.line));
    return std::nullopt;
  }
  auto members = read_group(line);
  if (!members) return error(IniConfigErrorKind::NotAGroup, path_text);
  std::size_t before = members->size();
  std::erase_if(*members,
                [&](const std::string& m) { return unicode::equals_ascii_ignore_case(member_name(m), *path->member); });
  if (members->size() != before) line = rewrite_group(line, *members);
  return std::nullopt;
}

void insert_new_line(Lines& lines, const IniSettingPath& path, std::string new_line) {
  for (std::size_t header = 0; header < lines.size(); ++header) {
    if (!ini_section_matches(path.section, lines[header])) continue;
    std::size_t end = section_end(lines, header);
    std::size_t at = header + 1;
    for (std::size_t i = header + 1; i < end; ++i) {
      if (!unicode::trim_white_space(lines[i]).empty()) at = i + 1;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(new_line));
    return;
  }
  while (!lines.empty() && unicode::trim_white_space(lines.back()).empty()) lines.pop_back();
  if (!lines.empty()) lines.emplace_back();
  lines.push_back(fmt::format("[{}]", path.section));
  lines.push_back(std::move(new_line));
}

std::optional<IniConfigError> set_setting(Lines& lines, std::string_view path_text, const json::Value& value) {
  auto path = parse_ini_key(path_text);
  if (!path) return std::nullopt;
  auto text = value_text(value, path->member.has_value());
  if (!text) return error(IniConfigErrorKind::BadValue, path_text, text.error());
  KeyLookup found = find_key(lines, *path);
  if (found.duplicate) return error(IniConfigErrorKind::Duplicate, path_text);

  if (!found.line) {
    insert_new_line(lines, *path,
                    path->member ? fmt::format("{}=({}={})", path->key, *path->member, *text)
                                 : fmt::format("{}={}", path->key, *text));
    return std::nullopt;
  }
  std::string& line = lines[*found.line];
  if (!path->member) {
    line.erase(line.find('=') + 1);
    line += *text;
    return std::nullopt;
  }
  auto members = read_group(line);
  if (!members) return error(IniConfigErrorKind::NotAGroup, path_text);
  std::string written = fmt::format("{}={}", *path->member, *text);
  // A group naming the member twice is as ambiguous as a key written twice: replacing one
  // of them could leave the game reading the other.
  std::vector<std::string>::iterator match = members->end();
  for (auto it = members->begin(); it != members->end(); ++it) {
    if (!unicode::equals_ascii_ignore_case(member_name(*it), *path->member)) continue;
    if (match != members->end()) return error(IniConfigErrorKind::Duplicate, path_text);
    match = it;
  }
  if (match != members->end()) {
    *match = std::move(written);
  } else {
    members->push_back(std::move(written));
  }
  line = rewrite_group(line, *members);
  return std::nullopt;
}

}  // namespace

std::string fmt_config_edit_error(const IniConfigError& e) {
  switch (e.kind) {
    case IniConfigErrorKind::Duplicate:
      return fmt::format("the game configuration sets \"{}\" more than once, so which one the game reads is unclear",
                         e.path);
    case IniConfigErrorKind::NotAGroup:
      return fmt::format("the game configuration has a value at \"{}\" that is not a group of settings this can read",
                         e.path);
    case IniConfigErrorKind::BadValue: break;
  }
  return fmt::format("the value for \"{}\" {}", e.path, e.reason);
}

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unicode::Decoded d = unicode::decode_at(text, i);
    if (d.valid && is_control(d.scalar)) return true;
    i += d.length;
  }
  return false;
}

std::optional<IniSettingPath> parse_ini_key(std::string_view path) {
  if (!path.starts_with('[')) return std::nullopt;
  std::size_t close = path.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view section = path.substr(1, close - 1);
  if (section.empty() || unicode::trim_white_space(section) != section || section.find('[') != std::string_view::npos ||
      has_control_char(section)) {
    return std::nullopt;
  }

  std::string_view rest = path.substr(close + 1);
  std::string_view key = rest;
  std::optional<std::string_view> member;
  if (std::size_t open = rest.find('('); open != std::string_view::npos) {
    key = rest.substr(0, open);
    std::string_view inside = rest.substr(open + 1);
    if (!inside.ends_with(')')) return std::nullopt;
    member = inside.substr(0, inside.size() - 1);
  }

  if (key.empty() || std::string_view(";#+-.!").find(key.front()) != std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < key.size();) {
    unicode::Decoded d = unicode::decode_at(key, i);
    i += d.length;
    if (unicode::is_white_space(d.scalar) || is_control(d.scalar)) return std::nullopt;
    if (d.scalar < 0x80 && std::string_view("=[]()\",").find(static_cast<char>(d.scalar)) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (member) {
    if (member->empty()) return std::nullopt;
    for (char c : *member) {
      bool plain = unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
      if (!plain) return std::nullopt;
    }
  }
  IniSettingPath out{std::string(section), std::string(key), std::nullopt};
  if (member) out.member = std::string(*member);
  return out;
}

bool ini_section_matches(std::string_view name, std::string_view line) {
  std::string_view t = unicode::trim_white_space(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  return unicode::equals_ascii_ignore_case(unicode::trim_white_space(t.substr(1, t.size() - 2)), name);
}

std::expected<std::string, IniConfigError> apply_ini_settings(std::string_view text, std::span<const IniSetting> set,
                                                              std::span<const std::string> remove) {
  std::size_t first_lf = text.find('\n');
  std::string_view ending =
      first_lf != std::string_view::npos && first_lf > 0 && text[first_lf - 1] == '\r' ? "\r\n" : "\n";

  Lines lines = split_lines(text);
  for (const auto& path : remove) {
    if (auto failure = remove_setting(lines, path)) return std::unexpected(std::move(*failure));
  }
  for (const auto& [path, value] : set) {
    if (auto failure = set_setting(lines, path, value)) return std::unexpected(std::move(*failure));
  }

  std::string out;
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + ending.size();
  out.reserve(size);
  for (const auto& l : lines) {
    out += l;
    out += ending;
  }
  return out;
}

}  // namespace vantrel::core::config
