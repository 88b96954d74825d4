#include "core/minecraft/console.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/minecraft/leading_number.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::array<std::string_view, 6> level_words = {"INFO", "WARN", "ERROR", "DEBUG", "TRACE", "FATAL"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

using unicode::is_ascii_letter;
using unicode::is_white_space;
using unicode::trim_start;

// Lines normally arrive already made valid; a byte that does not start a well-formed
// sequence reads as U+FFFD, which is never white space.
std::string_view trim(std::string_view text) { return unicode::trim_white_space(text); }

std::size_t find_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Decoded c = unicode::decode_at(text, at);
    if (is_white_space(c.scalar)) return at;
    at += c.length;
  }
  return std::string_view::npos;
}

bool is_time_stamp_word_char(char c) { return is_ascii_digit(c) || c == '-' || c == '.' || c == ':'; }

bool is_time_stamp_bracket_char(char c) {
  return is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
}

bool is_console_name_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

bool is_login_name_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == ' ' || c == '-' || c == '.' || c == '_';
}

bool only_level_prefix_chars(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Decoded c = unicode::decode_at(text, at);
    const bool ascii_allowed = c.scalar < 0x80 && is_time_stamp_word_char(static_cast<char>(c.scalar));
    if (!ascii_allowed && !is_white_space(c.scalar)) return false;
    at += c.length;
  }
  return true;
}

bool names_a_level(std::string_view inner) {
  const std::string upper = unicode::to_ascii_upper(inner);
  return std::ranges::any_of(level_words, [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

std::string_view drop_time_stamp_words(std::string_view text) {
  for (int word_count = 0; word_count < 2; ++word_count) {
    const std::string_view word = text.substr(0, find_white_space(text));
    if (word.size() < 4 || !std::ranges::all_of(word, is_time_stamp_word_char)) break;
    text = trim_start(text.substr(word.size()));
  }
  return text;
}

// Skips "[...] " prefixes; the message starts after the last one that holds a level or
// a time stamp (a logger name after the level, as Forge prints it, stays in the text).
std::string_view drop_bracket_prefixes(std::string_view text) {
  std::string_view candidate = text;
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']', 1);
    if (close == std::string_view::npos) break;
    std::size_t after = close + 1;
    if (after < rest.size() && rest[after] == ':') ++after;
    if (after >= rest.size() || rest[after] != ' ') break;
    const std::string_view inner = rest.substr(1, close - 1);
    const std::string_view next = trim_start(rest.substr(after + 1));
    if (names_a_level(inner) || (!inner.empty() && std::ranges::all_of(inner, is_time_stamp_bracket_char))) {
      candidate = next;
    }
    rest = next;
  }
  return candidate;
}

std::string_view drop_level_word(std::string_view candidate) {
  std::size_t best = std::string_view::npos;
  std::size_t best_length = 0;
  for (std::string_view word : level_words) {
    const std::size_t at = candidate.find(word);
    if (at == std::string_view::npos) continue;
    if (at != 0 && !only_level_prefix_chars(candidate.substr(0, at))) continue;
    if (at < best) {
      best = at;
      best_length = word.size();
    }
  }
  if (best == std::string_view::npos) return candidate;
  const std::string_view tail = trim_start(candidate.substr(best + best_length));
  const std::size_t colon = tail.find(": ");
  if (colon != std::string_view::npos && tail.substr(0, colon).find_first_of("<>") == std::string_view::npos) {
    return trim_start(tail.substr(colon + 2));
  }
  return tail;
}

// The name that the message part of `prefix` consists of, as a part of `prefix`; the
// name must still be found whole in the unstripped text (a colour code inside it means
// the result could not be a part of the line).
std::optional<std::string_view> name_before(std::string_view prefix, bool (*is_name_char)(char)) {
  const std::string stripped = strip_ansi_escapes(prefix);
  const std::string_view name = trim(console_message_text(stripped));
  if (name.empty() || !std::ranges::all_of(name, is_name_char)) return std::nullopt;
  const std::size_t at = prefix.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  return prefix.substr(at, name.size());
}

}  // namespace

std::string strip_ansi_escapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = line[i];
    const bool escaped = c == '\x1b' && i + 1 < n && line[i + 1] == '[';
    if (escaped || c == '[') {
      const std::size_t parameters = i + (escaped ? 2 : 1);
      if (parameters < n) {
        std::size_t j = parameters;
        while (j < n && (is_ascii_digit(line[j]) || line[j] == ';')) ++j;
        if (j < n && line[j] == 'm') {
          // "[m" right before a letter or digit is more likely text ("[main]") than a reset.
          const bool looks_like_text =
              !escaped && j == parameters && j + 1 < n && (is_ascii_letter(line[j + 1]) || is_ascii_digit(line[j + 1]));
          if (!looks_like_text) {
            i = j + 1;
            continue;
          }
        }
      }
      out.push_back(c);
      ++i;
      continue;
    }
    // U+00A7 SECTION SIGN, Minecraft's formatting prefix, is C2 A7 in UTF-8.
    if (c == '\xc2' && i + 2 < n && line[i + 1] == '\xa7') {
      i += 2 + unicode::decode_at(line, i + 2).length;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string_view console_message_text(std::string_view line) {
  const std::string_view text = drop_time_stamp_words(trim_start(line));
  return drop_level_word(drop_bracket_prefixes(text));
}

std::optional<std::string_view> player_from_console_line(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return name_before(line.substr(0, at), is_console_name_char);
}

std::optional<std::string_view> player_from_login_line(std::string_view line, std::string_view marker) {
  const std::size_t address = line.find("[/");
  if (address == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find("] ", address + 2);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string after = strip_ansi_escapes(line.substr(close + 2));
  if (!trim_start(after).starts_with(marker)) return std::nullopt;
  return name_before(line.substr(0, address), is_login_name_char);
}

std::optional<std::uint32_t> max_players_from_line(std::string_view line) {
  const std::string stripped = strip_ansi_escapes(line);
  const std::string lower = unicode::to_ascii_lower(stripped);
  std::size_t keyword = lower.find("max-players");
  std::size_t keyword_length = 11;
  if (keyword == std::string::npos) {
    keyword = lower.find("maxplayers");
    keyword_length = 10;
  }
  if (keyword == std::string::npos) return std::nullopt;
  std::size_t start = keyword + keyword_length;
  while (start < stripped.size() && (stripped[start] == ' ' || stripped[start] == ':' || stripped[start] == '=')) {
    ++start;
  }
  const std::string digits = leading_digits(std::string_view(stripped).substr(start));
  if (digits.empty()) return std::nullopt;
  std::uint32_t limit = 0;
  const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  if (error != std::errc{} || rest != digits.data() + digits.size()) return std::nullopt;
  return limit;
}

bool is_ready_line(std::string_view line) {
  const std::string stripped = strip_ansi_escapes(line);
  const std::string_view text = stripped;
  if (text.find("Server is now running") != std::string_view::npos) return true;
  const std::size_t done = text.find("Done (");
  if (done == std::string_view::npos) return false;
  const std::size_t close = text.find(')', done);
  if (close == std::string_view::npos) return false;
  return trim_start(text.substr(close + 1)).starts_with("! For help");
}

}  // namespace vantrel::core::minecraft
