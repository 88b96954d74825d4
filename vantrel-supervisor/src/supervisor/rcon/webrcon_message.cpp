#include "supervisor/rcon/webrcon_message.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/unicode.hpp"
#include "supervisor/rcon/reply_budget.hpp"

namespace vantrel::supervisor {
namespace {

// As deep as the program's JSON reader reads: the outermost array or object counts as 1.
constexpr std::size_t webrcon_deepest_nesting = 127;
// A number written with more characters than this makes the message unreadable; no
// console message has one, and it keeps the number's text small.
constexpr std::size_t webrcon_longest_number = 4096;
// Keys are kept up to one byte past the longest one looked for ("Identifier").
constexpr std::size_t webrcon_kept_key_bytes = 11;

bool webrcon_is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool webrcon_is_digit(char c) { return c >= '0' && c <= '9'; }

// A number as the program's JSON reader takes it: the JSON grammar, and a floating-point
// value (a fraction, an exponent, "-0" or an integer past 64 bits) that is finite.
bool webrcon_number_reads(const std::string& text) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && webrcon_is_digit(text[at])) ++at;
    return at > from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at >= text.size() || !webrcon_is_digit(text[at])) return false;
  if (text[at] == '0') {
    ++at;
  } else {
    (void)digits();
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits()) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return false;
  }
  if (at != text.size()) return false;
  // Integers that fit read as they are; anything else is a double, which must be finite.
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

}  // namespace

void WebRconMessageReader::feed(std::string_view piece) {
  std::size_t at = 0;
  while (at < piece.size() && state_ != State::invalid) {
    if (state_ == State::string) {
      // Plain characters go in runs: a reply is mostly these.
      const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
      std::size_t end = at;
      for (const std::size_t size = piece.size(); end < size; ++end) {
        const unsigned char c = bytes[end];
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      }
      if (end > at) {
        string_bytes(piece.substr(at, end - at));
        at = end;
        continue;
      }
    }
    step(static_cast<unsigned char>(piece[at]));
    ++at;
  }
}

std::optional<std::string> WebRconMessageReader::finish() {
  if (state_ == State::number && open_.empty()) end_number();
  const bool reply = state_ == State::after_value && open_.empty() && top_is_object_ && identifier_is_seven_;
  std::optional<std::string> found;
  if (reply) {
    found = message_is_string_ ? std::move(message_) : std::string();
  }
  message_.clear();
  state_ = State::value;
  too_large_ = false;
  open_.clear();
  top_is_object_ = false;
  string_role_ = StringRole::other;
  member_ = Member::other;
  key_.clear();
  high_surrogate_ = 0;
  number_.clear();
  identifier_is_seven_ = false;
  message_is_string_ = false;
  return found;
}

void WebRconMessageReader::step(unsigned char c) {
  switch (state_) {
    case State::value:
      if (!webrcon_is_space(c)) start_value(c);
      return;
    case State::item_or_close:
      if (webrcon_is_space(c)) return;
      if (c == ']') {
        open_.pop_back();
        return end_value();
      }
      return start_value(c);
    case State::key_or_close:
    case State::key:
      if (webrcon_is_space(c)) return;
      if (c == '}' && state_ == State::key_or_close) {
        open_.pop_back();
        return end_value();
      }
      if (c != '"') return fail();
      key_.clear();
      string_role_ = open_.size() == 1 ? StringRole::top_key : StringRole::nested_key;
      state_ = State::string;
      return;
    case State::colon:
      if (webrcon_is_space(c)) return;
      if (c != ':') return fail();
      state_ = State::value;
      return;
    case State::after_value:
      if (webrcon_is_space(c)) return;
      if (open_.empty()) return fail();  // only white space may follow the message's value
      if (c == ',') {
        state_ = open_.back() == '{' ? State::key : State::value;
        return;
      }
      if ((c == ']' && open_.back() == '[') || (c == '}' && open_.back() == '{')) {
        open_.pop_back();
        return end_value();
      }
      return fail();
    case State::string:
      if (c == '"') return end_string();
      if (c == '\\') {
        state_ = State::escape;
        return;
      }
      if (c < 0x20) return fail();
      // A character of several bytes: the first byte sets how many follow and, for the
      // first of them, the range that keeps the character shortest and within Unicode.
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        utf8_due_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        utf8_due_ = 2;
        if (c == 0xE0) utf8_low_ = 0xA0;
        if (c == 0xED) utf8_high_ = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        utf8_due_ = 3;
        if (c == 0xF0) utf8_low_ = 0x90;
        if (c == 0xF4) utf8_high_ = 0x8F;
      } else {
        return fail();
      }
      push_string_byte(static_cast<char>(c));
      if (state_ != State::invalid) state_ = State::utf8;
      return;
    case State::utf8:
      if (c < utf8_low_ || c > utf8_high_) return fail();
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      push_string_byte(static_cast<char>(c));
      if (state_ != State::invalid && --utf8_due_ == 0) state_ = State::string;
      return;
    case State::escape: {
      state_ = State::string;
      char plain = 0;
      switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u':
          hex_digits_ = 0;
          hex_value_ = 0;
          state_ = State::hex;
          return;
        default: return fail();
      }
      return push_string_byte(plain);
    }
    case State::hex: {
      const int digit = core::unicode::ascii_hex_value(static_cast<char>(c));
      if (digit < 0) return fail();
      hex_value_ = hex_value_ * 16 + static_cast<std::uint32_t>(digit);
      if (++hex_digits_ < 4) return;
      state_ = State::string;
      const std::uint32_t code = hex_value_;
      if (high_surrogate_ != 0) {
        if (code < 0xDC00 || code > 0xDFFF) return fail();
        const std::uint32_t joined = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code - 0xDC00);
        high_surrogate_ = 0;
        return push_code_point(joined);
      }
      if (code >= 0xDC00 && code <= 0xDFFF) return fail();
      if (code >= 0xD800 && code <= 0xDBFF) {
        high_surrogate_ = code;
        state_ = State::low_backslash;
        return;
      }
      return push_code_point(code);
    }
    case State::low_backslash:
      if (c != '\\') return fail();
      state_ = State::low_u;
      return;
    case State::low_u:
      if (c != 'u') return fail();
      hex_digits_ = 0;
      hex_value_ = 0;
      state_ = State::hex;
      return;
    case State::number:
      if (webrcon_is_digit(static_cast<char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        if (number_.size() >= webrcon_longest_number) return fail();
        number_.push_back(static_cast<char>(c));
        return;
      }
      end_number();
      if (state_ != State::invalid) step(c);
      return;
    case State::literal:
      if (c != static_cast<unsigned char>(literal_[literal_at_])) return fail();
      if (++literal_at_ == literal_.size()) end_value();
      return;
    case State::invalid: return;
  }
}

void WebRconMessageReader::string_bytes(std::string_view run) {
  switch (string_role_) {
    case StringRole::other:
    case StringRole::nested_key: return;
    case StringRole::top_key:
      key_.append(run.substr(0, webrcon_kept_key_bytes - std::min(key_.size(), webrcon_kept_key_bytes)));
      return;
    case StringRole::message:
      if (message_.size() + run.size() > message_limit_) {
        too_large_ = true;
        return fail();
      }
      // Past its first share a Message gets its buffer at the limit, once: the pages it
      // never fills are never touched, and it is never copied into a larger buffer.
      if (message_.size() + run.size() > message_.capacity() && message_.size() + run.size() > rcon_first_share_bytes) {
        message_.reserve(message_limit_);
      }
      message_.append(run);
      return;
  }
}

void WebRconMessageReader::push_string_byte(char c) { string_bytes(std::string_view(&c, 1)); }

void WebRconMessageReader::push_code_point(std::uint32_t code_point) {
  std::string encoded;
  core::unicode::append_utf8(encoded, code_point);
  string_bytes(encoded);
}

void WebRconMessageReader::start_value(unsigned char c) {
  const Member member = open_.size() == 1 && open_[0] == '{' ? member_ : Member::other;
  if (c != '"' && member == Member::message) {
    message_.clear();
    message_is_string_ = false;
  }
  if (c != '-' && !webrcon_is_digit(static_cast<char>(c)) && member == Member::identifier) {
    identifier_is_seven_ = false;
  }
  switch (c) {
    case '"':
      string_role_ = StringRole::other;
      if (member == Member::message) {
        message_.clear();
        message_is_string_ = true;
        string_role_ = StringRole::message;
      }
      state_ = State::string;
      return;
    case '{':
    case '[':
      if (open_.size() >= webrcon_deepest_nesting) return fail();
      if (open_.empty()) top_is_object_ = c == '{';
      open_.push_back(static_cast<char>(c));
      state_ = c == '{' ? State::key_or_close : State::item_or_close;
      return;
    case 't':
    case 'f':
    case 'n':
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literal_at_ = 1;
      state_ = State::literal;
      return;
    default:
      if (c != '-' && !webrcon_is_digit(static_cast<char>(c))) return fail();
      number_.assign(1, static_cast<char>(c));
      state_ = State::number;
      return;
  }
}

void WebRconMessageReader::end_value() { state_ = State::after_value; }

void WebRconMessageReader::end_string() {
  const StringRole role = string_role_;
  string_role_ = StringRole::other;
  if (role == StringRole::top_key) {
    member_ = key_ == "Identifier" ? Member::identifier : key_ == "Message" ? Member::message : Member::other;
  }
  if (role == StringRole::top_key || role == StringRole::nested_key) {
    state_ = State::colon;
    return;
  }
  end_value();
}

void WebRconMessageReader::end_number() {
  if (!webrcon_number_reads(number_)) return fail();
  if (open_.size() == 1 && open_[0] == '{' && member_ == Member::identifier) identifier_is_seven_ = number_ == "7";
  end_value();
}

}  // namespace vantrel::supervisor
