#include "core/json/parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace vantrel::core::json {
namespace {

// Scalars and containers the parser hands to its builder.
struct Scalar {
  Node::Kind kind = Node::Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t negative_integer = 0;
  double floating = 0.0;
  std::string string;
};

Scalar boolean_scalar(bool b) {
  Scalar s;
  s.kind = Node::Kind::boolean;
  s.boolean = b;
  return s;
}

struct Failure {
  const char* message;
  std::size_t offset;  // byte where the fault was found
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Positions of offsets that mostly come in increasing order, found without rescanning.
class PositionTracker {
 public:
  explicit PositionTracker(std::string_view text) : text_(text) {}

  Position at(std::size_t offset) {
    if (offset >= text_.size()) return position_of(text_, offset);
    if (offset < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < offset; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return Position{line_, offset - line_start_ + 1};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::uint64_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Builds nodes with positions; members stay in text order with duplicates.
class NodeBuilder {
 public:
  explicit NodeBuilder(std::string_view text) : positions_(text) {}

  void scalar(Scalar&& s, std::size_t begin, std::size_t end) {
    Node n;
    n.kind = s.kind;
    n.boolean = s.boolean;
    n.unsigned_integer = s.unsigned_integer;
    n.negative_integer = s.negative_integer;
    n.floating = s.floating;
    n.string = std::move(s.string);
    n.begin = positions_.at(begin);
    n.end = positions_.at(end);
    place(std::move(n));
  }
  void open(Node::Kind kind, std::size_t begin) {
    Level level;
    level.node.kind = kind;
    level.node.begin = positions_.at(begin);
    // The key this container stands under waits with it while its own members are read.
    level.key = std::move(pending_key_);
    level.key_end = pending_key_end_;
    stack_.push_back(std::move(level));
  }
  void key(std::string&& k, std::size_t key_end) {
    pending_key_ = std::move(k);
    pending_key_end_ = positions_.at(key_end);
  }
  void close(std::size_t end) {
    Level level = std::move(stack_.back());
    stack_.pop_back();
    level.node.end = positions_.at(end);
    pending_key_ = std::move(level.key);
    pending_key_end_ = level.key_end;
    place(std::move(level.node));
  }
  Node take() { return std::move(root_); }

 private:
  void place(Node&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().node.kind == Node::Kind::array) {
      stack_.back().node.items.push_back(std::move(n));
    } else {
      n.key_end = pending_key_end_;
      stack_.back().node.members.emplace_back(std::move(pending_key_), std::move(n));
    }
  }

  struct Level {
    Node node;
    std::string key;
    Position key_end;
  };

  PositionTracker positions_;
  std::vector<Level> stack_;
  Node root_;
  std::string pending_key_;
  Position pending_key_end_;
};

// Builds a Value; a repeated key keeps its last value.
class ValueBuilder {
 public:
  void scalar(Scalar&& s, std::size_t, std::size_t) {
    switch (s.kind) {
      case Node::Kind::null: place(Value()); break;
      case Node::Kind::boolean: place(Value(s.boolean)); break;
      case Node::Kind::unsigned_integer: place(Value(s.unsigned_integer)); break;
      case Node::Kind::negative_integer: place(Value(s.negative_integer)); break;
      case Node::Kind::floating: place(Value(s.floating)); break;
      case Node::Kind::string: place(Value(std::move(s.string))); break;
      default: break;
    }
  }
  void open(Node::Kind kind, std::size_t) {
    stack_.push_back(kind == Node::Kind::array ? Value::array() : Value::object());
    keys_.emplace_back();
  }
  void key(std::string&& k, std::size_t) { keys_.back() = std::move(k); }
  void close(std::size_t) {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    place(std::move(v));
  }
  Value take() { return std::move(root_); }

 private:
  void place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().get_ref<Value::array_t&>().push_back(std::move(v));
    } else {
      stack_.back().get_ref<Value::object_t&>()[std::move(keys_.back())] = std::move(v);
    }
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
};

template <class Builder>
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options, Builder& builder)
      : s_(text), options_(options), builder_(builder) {}

  std::expected<void, Failure> run() {
    skip_space();
    if (auto r = value(); !r) return r;
    if (!options_.allow_trailing) {
      skip_space();
      if (i_ < s_.size()) return fail("trailing characters", i_);
    }
    return {};
  }

 private:
  using Result = std::expected<void, Failure>;

  static std::unexpected<Failure> fail(const char* message, std::size_t offset) {
    return std::unexpected(Failure{message, offset});
  }
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }

  // One value, with the cursor on its first byte (white space already skipped).
  Result value() {
    if (at_end()) return fail("EOF while parsing a value", i_);
    char c = s_[i_];
    switch (c) {
      case 'n': return literal("null", Scalar{});
      case 't': return literal("true", boolean_scalar(true));
      case 'f': return literal("false", boolean_scalar(false));
      case '"': {
        std::size_t begin = i_;
        std::string text;
        if (auto r = string(text); !r) return r;
        Scalar scalar;
        scalar.kind = Node::Kind::string;
        scalar.string = std::move(text);
        builder_.scalar(std::move(scalar), begin, i_ - 1);
        return {};
      }
      case '[': return array();
      case '{': return object();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("expected value", i_);
    }
  }

  Result literal(std::string_view word, Scalar scalar) {
    std::size_t begin = i_;
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value", i_);
      if (s_[i_] != expected) return fail("expected ident", i_);
      ++i_;
    }
    builder_.scalar(std::move(scalar), begin, i_ - 1);
    return {};
  }

  Result number() {
    std::size_t begin = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
      if (at_end()) return fail("EOF while parsing a value", i_);
    }
    auto digit = [&] { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (!digit()) return fail("invalid number", i_);
    if (s_[i_] == '0') {
      ++i_;
      if (digit()) return fail("invalid number", i_);
    } else {
      while (digit()) ++i_;
    }
    bool is_float = false;
    if (!at_end() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return fail("EOF while parsing a value", i_);
      if (!digit()) return fail("invalid number", i_);
      while (digit()) ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return fail("EOF while parsing a value", i_);
      if (!digit()) return fail("invalid number", i_);
      while (digit()) ++i_;
    }
    std::string_view digits = s_.substr(begin, i_ - begin);
    Scalar scalar;
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
          scalar.kind = Node::Kind::unsigned_integer;
          scalar.unsigned_integer = u;
          builder_.scalar(std::move(scalar), begin, i_ - 1);
          return {};
        }
      } else if (digits != "-0") {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
          scalar.kind = Node::Kind::negative_integer;
          scalar.negative_integer = n;
          builder_.scalar(std::move(scalar), begin, i_ - 1);
          return {};
        }
      }
      // "-0" and integers outside both ranges are floating-point numbers.
    }
    std::string copy(digits);
    double d = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(d)) return fail("number out of range", i_ - 1);
    scalar.kind = Node::Kind::floating;
    scalar.floating = d;
    builder_.scalar(std::move(scalar), begin, i_ - 1);
    return {};
  }

  // Four hex digits after "\u"; the cursor is on the first.
  std::expected<std::uint32_t, Failure> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string", i_);
      char c = s_[i_];
      const int d = unicode::ascii_hex_value(c);
      if (d < 0) return fail("invalid escape", i_);
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    return v;
  }

  // A string literal; the cursor is on the opening quote and ends after the closing one.
  Result string(std::string& out) {
    ++i_;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string", i_);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
      if (c == '\\') {
        ++i_;
        if (at_end()) return fail("EOF while parsing a string", i_);
        char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto first = hex4();
            if (!first) return std::unexpected(first.error());
            std::uint32_t cp = *first;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", i_ - 1);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end()) return fail("EOF while parsing a string", i_);
              if (s_[i_] != '\\') return fail("unexpected end of hex escape", i_);
              ++i_;
              if (at_end()) return fail("EOF while parsing a string", i_);
              if (s_[i_] != 'u') return fail("unexpected end of hex escape", i_);
              ++i_;
              auto second = hex4();
              if (!second) return std::unexpected(second.error());
              if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone leading surrogate in hex escape", i_ - 1);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            }
            unicode::append_utf8(out, cp);
            break;
          }
          default: return fail("invalid escape", i_ - 1);
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      const unicode::Decoded d = unicode::decode_at(s_, i_);
      if (!d.valid) return fail("invalid unicode code point", i_);
      out.append(s_.substr(i_, d.length));
      i_ += d.length;
    }
  }

  Result enter(std::size_t at) {
    if (++depth_ > options_.max_depth) return fail("recursion limit exceeded", at);
    return {};
  }

  Result array() {
    std::size_t begin = i_;
    if (auto r = enter(begin); !r) return r;
    builder_.open(Node::Kind::array, begin);
    ++i_;
    skip_space();
    if (at_end()) return fail("EOF while parsing a list", i_);
    if (s_[i_] == ']') {
      builder_.close(i_++);
      --depth_;
      return {};
    }
    while (true) {
      if (auto r = value(); !r) return r;
      skip_space();
      if (at_end()) return fail("EOF while parsing a list", i_);
      if (s_[i_] == ']') break;
      if (s_[i_] != ',') return fail("expected `,` or `]`", i_);
      ++i_;
      skip_space();
      if (at_end()) return fail("EOF while parsing a value", i_);
      if (s_[i_] == ']') return fail("trailing comma", i_);
    }
    builder_.close(i_++);
    --depth_;
    return {};
  }

  Result object() {
    std::size_t begin = i_;
    if (auto r = enter(begin); !r) return r;
    builder_.open(Node::Kind::object, begin);
    ++i_;
    skip_space();
    if (at_end()) return fail("EOF while parsing an object", i_);
    if (s_[i_] == '}') {
      builder_.close(i_++);
      --depth_;
      return {};
    }
    while (true) {
      if (at_end()) return fail("EOF while parsing an object", i_);
      if (s_[i_] != '"') return fail("key must be a string", i_);
      std::string key;
      if (auto r = string(key); !r) return r;
      builder_.key(std::move(key), i_ - 1);
      skip_space();
      if (at_end()) return fail("EOF while parsing an object", i_);
      if (s_[i_] != ':') return fail("expected `:`", i_);
      ++i_;
      skip_space();
      if (auto r = value(); !r) return r;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object", i_);
      if (s_[i_] == '}') break;
      if (s_[i_] != ',') return fail("expected `,` or `}`", i_);
      ++i_;
      skip_space();
      if (at_end()) return fail("EOF while parsing a value", i_);
      if (s_[i_] == '}') return fail("trailing comma", i_);
    }
    builder_.close(i_++);
    --depth_;
    return {};
  }

  std::string_view s_;
  ParseOptions options_;
  Builder& builder_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
};

ReadError to_error(std::string_view text, const Failure& f) {
  return ReadError{f.message, position_of(text, f.offset)};
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) {
  // At the end of the text the fault lies after its last byte: the column counts the
  // bytes of the last line, so an empty text reads as line 1 column 0.
  bool past_end = offset >= text.size();
  std::size_t stop = past_end ? text.size() : offset;
  Position p{1, 0};
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < stop; ++k) {
    if (text[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = stop - line_start + (past_end ? 0 : 1);
  return p;
}

std::expected<Value, ReadError> parse_value(std::string_view text, ParseOptions options) {
  ValueBuilder builder;
  Parser<ValueBuilder> parser(text, options, builder);
  if (auto r = parser.run(); !r) return std::unexpected(to_error(text, r.error()));
  return builder.take();
}

std::expected<Node, ReadError> parse_node(std::string_view text, ParseOptions options) {
  NodeBuilder builder(text);
  Parser<NodeBuilder> parser(text, options, builder);
  if (auto r = parser.run(); !r) return std::unexpected(to_error(text, r.error()));
  return builder.take();
}

}  // namespace vantrel::core::json
