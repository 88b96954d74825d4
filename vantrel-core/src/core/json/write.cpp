#include "core/json/write.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::json {

namespace {

// How many bytes from `at` on (at most `size`) need no escape: no control byte, no
// quotation mark, no reverse solidus (bytes of multi-byte characters never do). Looks at
// sixteen bytes at a time where the processor can, else eight.
std::size_t plain_prefix_length(const char* at, std::size_t size) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i highest_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    // A byte is a control byte when the unsigned minimum with 0x1f leaves it unchanged.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, highest_control), bytes);
    const __m128i special =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (const int mask = _mm_movemask_epi8(special); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [&](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  for (; i + 8 <= size; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, at + i, sizeof v);
    const bool control = ((v - ones * 0x20) & ~v & highs) != 0;
    if (control || has_zero(v ^ (ones * '"')) || has_zero(v ^ (ones * '\\'))) break;
  }
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(at[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    i += plain_prefix_length(text.data() + i, text.size() - i);
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(text.substr(run));
}

namespace {

// What one byte that `plain_prefix_length` stops at takes once escaped.
std::size_t escaped_byte_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r': return 2;
    default: return 6;
  }
}

}  // namespace

std::size_t escaped_size(std::string_view text) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t plain = plain_prefix_length(text.data() + i, text.size() - i);
    size += plain;
    i += plain;
    if (i == text.size()) break;
    size += escaped_byte_size(static_cast<unsigned char>(text[i]));
  }
  return size;
}

std::size_t prefix_within_escaped_size(std::string_view text, std::size_t budget) {
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < text.size() && size < budget) {
    const std::size_t plain = plain_prefix_length(text.data() + i, std::min(text.size() - i, budget - size));
    size += plain;
    i += plain;
    if (i == text.size() || size == budget) break;
    // Short of both: a byte that needs an escape.
    const std::size_t escaped = escaped_byte_size(static_cast<unsigned char>(text[i]));
    if (size + escaped > budget) break;
    size += escaped;
    ++i;
  }
  return i;
}

namespace {

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void append_float(std::string& out, double d, const WriteOptions& options) {
  if (!std::isfinite(d)) {
    out += "null";
  } else {
    out += format_float(d, options.exponent_sign);
  }
}

// The two kinds of tree differ only in how their parts are reached.
struct ValueAccess {
  using Tree = Value;
  static Node::Kind kind(const Value& v) {
    switch (v.type()) {
      case Value::value_t::boolean: return Node::Kind::boolean;
      case Value::value_t::number_unsigned: return Node::Kind::unsigned_integer;
      case Value::value_t::number_integer: return Node::Kind::negative_integer;
      case Value::value_t::number_float: return Node::Kind::floating;
      case Value::value_t::string: return Node::Kind::string;
      case Value::value_t::array: return Node::Kind::array;
      case Value::value_t::object: return Node::Kind::object;
      default: return Node::Kind::null;
    }
  }
  static bool boolean(const Value& v) { return v.get<bool>(); }
  static std::uint64_t unsigned_integer(const Value& v) { return v.get<std::uint64_t>(); }
  static std::int64_t negative_integer(const Value& v) { return v.get<std::int64_t>(); }
  static double floating(const Value& v) { return v.get<double>(); }
  static const std::string& string(const Value& v) { return v.get_ref<const std::string&>(); }
  static const Value::array_t& items(const Value& v) { return v.get_ref<const Value::array_t&>(); }
  static const Value::object_t& members(const Value& v) { return v.get_ref<const Value::object_t&>(); }
};

struct NodeAccess {
  using Tree = Node;
  static Node::Kind kind(const Node& n) { return n.kind; }
  static bool boolean(const Node& n) { return n.boolean; }
  static std::uint64_t unsigned_integer(const Node& n) { return n.unsigned_integer; }
  static std::int64_t negative_integer(const Node& n) { return n.negative_integer; }
  static double floating(const Node& n) { return n.floating; }
  static const std::string& string(const Node& n) { return n.string; }
  static const std::vector<Node>& items(const Node& n) { return n.items; }
  static const std::vector<Node::Member>& members(const Node& n) { return n.members; }
};

template <class Access>
void write(std::string& out, const typename Access::Tree& v, int indent, int depth, const WriteOptions& options) {
  switch (Access::kind(v)) {
    case Node::Kind::null: out += "null"; return;
    case Node::Kind::boolean: out += Access::boolean(v) ? "true" : "false"; return;
    case Node::Kind::unsigned_integer:
      fmt::format_to(std::back_inserter(out), "{}", Access::unsigned_integer(v));
      return;
    case Node::Kind::negative_integer:
      fmt::format_to(std::back_inserter(out), "{}", Access::negative_integer(v));
      return;
    case Node::Kind::floating: append_float(out, Access::floating(v), options); return;
    case Node::Kind::string: append_quoted(out, Access::string(v)); return;
    case Node::Kind::array: {
      const auto& items = Access::items(v);
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        write<Access>(out, item, indent, depth + 1, options);
      }
      newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Node::Kind::object: {
      const auto& members = Access::members(v);
      if (members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        append_quoted(out, key);
        out += indent < 0 ? ":" : ": ";
        write<Access>(out, member, indent, depth + 1, options);
      }
      newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_compact(std::string& out, const Value& value, WriteOptions options) {
  write<ValueAccess>(out, value, -1, 0, options);
}

std::string write_compact(const Value& value) {
  std::string out;
  write<ValueAccess>(out, value, -1, 0, {});
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write<ValueAccess>(out, value, 2, 0, {});
  return out;
}

std::string write_compact(const Node& node) {
  std::string out;
  write<NodeAccess>(out, node, -1, 0, {});
  return out;
}

std::string write_pretty(const Node& node) {
  std::string out;
  write<NodeAccess>(out, node, 2, 0, {});
  return out;
}

}  // namespace vantrel::core::json
