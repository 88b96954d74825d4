#include "core/json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::json {

std::string ReadError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string format_float(double value, ExponentSign sign) {
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) return out + "0.0";

  // Shortest round-trip digits, then laid out as plain decimals for moderate exponents
  // and as d.ddde±x beyond them.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int point = exponent + 1;  // digits before the decimal point

  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += sign == ExponentSign::always ? fmt::format("e{:+}", point - 1) : fmt::format("e{}", point - 1);
  }
  return out;
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_string(std::string_view text) { return "string " + quoted_literal(text); }

std::string describe_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Value::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "map";  // binary and discarded values never come out of the reader
  }
}

namespace {
// nlohmann stores a non-negative integer written with a minus sign nowhere: negative
// integers are number_integer, the rest number_unsigned. An integer built in code may
// still be number_integer and non-negative, so the kind is decided by the value.
enum class NumberKind { none, integer, floating };

NumberKind number_kind(const Value& v) {
  if (v.is_number_float()) return NumberKind::floating;
  if (v.is_number_integer()) return NumberKind::integer;
  return NumberKind::none;
}
}  // namespace

bool same_value(const Value& a, const Value& b) {
  NumberKind ka = number_kind(a);
  NumberKind kb = number_kind(b);
  if (ka != NumberKind::none || kb != NumberKind::none) {
    if (ka != kb) return false;
    if (ka == NumberKind::floating) return a.get<double>() == b.get<double>();
    bool neg_a = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool neg_b = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (neg_a != neg_b) return false;
    return neg_a ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace vantrel::core::json
