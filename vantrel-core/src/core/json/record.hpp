// Typed reading and writing of records, driven by one declarative table per record.
//
// A record is a plain struct whose default member initialisers are its absent values.
// Its table lists its keys in declaration order (which also fixes the array form), each
// with its absence behaviour. Reading follows one set of rules for every record:
//   - an object is read key by key in the order the node presents them (ascending byte
//     order for a parsed Value, text order when reading straight from text); keys the
//     record does not have are skipped with their values;
//   - a record that keeps the keys it does not name (its `extra` map) holds each of them
//     with its value unread, ordered by key, the later of a repeated key winning;
//   - an array gives the keys in declaration order; missing trailing keys take their
//     defaults unless required or optional without default; extra elements fail;
//     a record read from objects only refuses an array like any other kind;
//   - anything else fails as "invalid type: {found}, expected {record}".
// The first failure ends the reading; nothing partial is returned.
//
// Scalars, lists, maps, optionals and boxed free values are read by the overloads below;
// a record or enumeration type gets its own `read_value`/`write_value` pair, found by
// argument-dependent lookup, usually defined with `read_record`/`write_record` or
// `read_enum`/`write_enum` in the record's own source file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/box.hpp"
#include "core/json/node.hpp"
#include "core/json/parse.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::json {

using Status = std::expected<void, ReadError>;

struct ReadContext {
  // Reading straight from text: a key of the record given twice fails with
  // "duplicate field `{}`". A parsed Value cannot hold a key twice.
  bool refuse_duplicates = false;
};

// The reader's messages, with the node's position when it came from text.
[[nodiscard]] ReadError invalid_type(const Node& found, std::string_view expected);
[[nodiscard]] ReadError invalid_value(const Node& found, std::string_view expected);
[[nodiscard]] ReadError invalid_length(std::size_t length, std::string_view expected, const Node& at);
[[nodiscard]] ReadError missing_field(std::string_view key, const Node& object);
[[nodiscard]] ReadError duplicate_field(std::string_view key, const Node& member);
[[nodiscard]] ReadError custom_error(std::string message, const Node& at);
// "data did not match any variant of untagged enum {name}", at the end of the value.
[[nodiscard]] ReadError no_matching_variant(std::string_view enum_name, const Node& at);
// The list of an "unknown variant" message: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string expected_variants(std::span<const std::string_view> names);

// Scalars.
[[nodiscard]] Status read_value(const Node& node, std::string& out, ReadContext& ctx);
[[nodiscard]] Status read_value(const Node& node, bool& out, ReadContext& ctx);
[[nodiscard]] Status read_value(const Node& node, std::uint8_t& out, ReadContext& ctx);
[[nodiscard]] Status read_value(const Node& node, std::uint16_t& out, ReadContext& ctx);
[[nodiscard]] Status read_value(const Node& node, std::uint32_t& out, ReadContext& ctx);
[[nodiscard]] Status read_value(const Node& node, std::uint64_t& out, ReadContext& ctx);
[[nodiscard]] Status read_value(const Node& node, std::int32_t& out, ReadContext& ctx);
[[nodiscard]] Status read_value(const Node& node, std::int64_t& out, ReadContext& ctx);
[[nodiscard]] Status read_value(const Node& node, double& out, ReadContext& ctx);
// A free value: anything, null included, held unchanged.
[[nodiscard]] Status read_value(const Node& node, Box& out, ReadContext& ctx);

void write_value(Node& out, const std::string& value);
void write_value(Node& out, bool value);
void write_value(Node& out, std::uint64_t value);
void write_value(Node& out, std::int64_t value);
void write_value(Node& out, double value);
void write_value(Node& out, const Box& value);
inline void write_value(Node& out, std::uint8_t v) { write_value(out, static_cast<std::uint64_t>(v)); }
inline void write_value(Node& out, std::uint16_t v) { write_value(out, static_cast<std::uint64_t>(v)); }
inline void write_value(Node& out, std::uint32_t v) { write_value(out, static_cast<std::uint64_t>(v)); }
inline void write_value(Node& out, std::int32_t v) { write_value(out, static_cast<std::int64_t>(v)); }

// Containers; declared first so that they can nest in any order.
template <class T>
[[nodiscard]] Status read_value(const Node& node, std::vector<T>& out, ReadContext& ctx);
template <class T>
[[nodiscard]] Status read_value(const Node& node, std::map<std::string, T>& out, ReadContext& ctx);
template <class T>
[[nodiscard]] Status read_value(const Node& node, std::optional<T>& out, ReadContext& ctx);
template <class T>
void write_value(Node& out, const std::vector<T>& value);
template <class T>
void write_value(Node& out, const std::map<std::string, T>& value);
template <class T>
void write_value(Node& out, const std::optional<T>& value);

template <class T>
Status read_value(const Node& node, std::vector<T>& out, ReadContext& ctx) {
  if (node.kind != Node::Kind::array) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<T> items;
  items.reserve(node.items.size());
  for (const Node& item : node.items) {
    T value{};
    if (auto r = read_value(item, value, ctx); !r) return r;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status read_value(const Node& node, std::map<std::string, T>& out, ReadContext& ctx) {
  if (node.kind != Node::Kind::object) return std::unexpected(invalid_type(node, "a map"));
  std::map<std::string, T> entries;
  for (const auto& [key, member] : node.members) {
    T value{};
    if (auto r = read_value(member, value, ctx); !r) return r;
    entries.insert_or_assign(key, std::move(value));
  }
  out = std::move(entries);
  return {};
}

template <class T>
Status read_value(const Node& node, std::optional<T>& out, ReadContext& ctx) {
  if (node.kind == Node::Kind::null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_value(node, value, ctx); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
void write_value(Node& out, const std::vector<T>& value) {
  out.kind = Node::Kind::array;
  out.items.resize(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) write_value(out.items[i], value[i]);
}

template <class T>
void write_value(Node& out, const std::map<std::string, T>& value) {
  out.kind = Node::Kind::object;
  out.members.reserve(value.size());
  for (const auto& [key, item] : value) {
    out.members.emplace_back(key, Node{});
    write_value(out.members.back().second, item);
  }
}

template <class T>
void write_value(Node& out, const std::optional<T>& value) {
  if (value) {
    write_value(out, *value);
  } else {
    out.kind = Node::Kind::null;
  }
}

// ---- Records ----

enum class Presence : std::uint8_t {
  defaulted,  // absent: the member keeps its default (an optional's default is none)
  optional,   // absent from an object: none; the array form has to give it
  required,   // absent: "missing field `{}`"
};

// How a member is written back: always, or left out while it holds none.
enum class WriteRule : std::uint8_t { always, skip_none };

template <class R>
struct Field {
  std::string_view key;
  Presence presence = Presence::defaulted;
  Status (*read)(const Node&, R&, ReadContext&) = nullptr;
  // Writes the member; returns false to leave the key out.
  bool (*write)(Node&, const R&) = nullptr;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class M>
struct member_types;
template <class R, class T>
struct member_types<T R::*> {
  using record = R;
  using type = T;
};
}  // namespace detail

// A field read and written through the member `Member` by the member type's overloads.
template <auto Member, WriteRule rule = WriteRule::always>
constexpr auto field(std::string_view key, Presence presence = Presence::defaulted) {
  using R = typename detail::member_types<decltype(Member)>::record;
  using T = typename detail::member_types<decltype(Member)>::type;
  return Field<R>{
      key,
      presence,
      [](const Node& node, R& record, ReadContext& ctx) -> Status { return read_value(node, record.*Member, ctx); },
      [](Node& out, const R& record) -> bool {
        if constexpr (rule == WriteRule::skip_none && detail::is_optional<T>::value) {
          if (!(record.*Member)) return false;
        }
        write_value(out, record.*Member);
        return true;
      },
  };
}

// Which kinds of value a record reads from.
enum class Forms : std::uint8_t { object_or_array, object_only };

// The map in which a record keeps the members whose keys its table does not name.
using OtherKeys = std::map<std::string, Box>;

// Holds the member's value under its key, replacing an earlier value of that key.
void keep_other_key(OtherKeys& extra, const std::string& key, const Node& value);

// How a record reads: its expected-shape text ("struct Runtime"), its short-array text
// ("struct Tool with 4 elements"; empty when every key is defaulted), its fields, the
// member that keeps other keys (none: they are skipped) and the forms it accepts.
template <class R, std::size_t N>
struct Shape {
  std::string_view expected;
  std::string_view short_array;
  std::array<Field<R>, N> fields;
  OtherKeys R::*extra = nullptr;
  Forms forms = Forms::object_or_array;
};

// The records below are value-initialised with `= R()` rather than `{}`: both set every
// member, but GCC 12 loses track of the strings in a large aggregate initialised with `{}`
// and reports reads of uninitialised memory in optimised builds.
template <class R, std::size_t N>
[[nodiscard]] Status read_record(const Node& node, R& out, const Shape<R, N>& shape, ReadContext& ctx) {
  R record = R();
  if (node.kind == Node::Kind::object) {
    std::array<bool, N> seen{};
    for (const auto& [key, member] : node.members) {
      std::size_t i = 0;
      while (i < N && shape.fields[i].key != key) ++i;
      if (i == N) {
        // Other keys are kept only once the whole object has read: a failure later in
        // it leaves nothing of the record, so inserting as they come is the same.
        if (shape.extra != nullptr) keep_other_key(record.*shape.extra, key, member);
        continue;
      }
      if (seen[i] && ctx.refuse_duplicates) return std::unexpected(duplicate_field(key, member));
      seen[i] = true;
      if (auto r = shape.fields[i].read(member, record, ctx); !r) return r;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && shape.fields[i].presence == Presence::required) {
        return std::unexpected(missing_field(shape.fields[i].key, node));
      }
    }
  } else if (node.kind == Node::Kind::array && shape.forms == Forms::object_or_array) {
    std::size_t given = node.items.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < given) {
        if (auto r = shape.fields[i].read(node.items[i], record, ctx); !r) return r;
      } else if (shape.fields[i].presence != Presence::defaulted) {
        return std::unexpected(invalid_length(i, shape.short_array, node));
      }
    }
    if (given > N) return std::unexpected(invalid_length(given, "fewer elements in array", node));
  } else {
    return std::unexpected(invalid_type(node, shape.expected));
  }
  out = std::move(record);
  return {};
}

template <class R, std::size_t N>
void write_record(Node& out, const R& record, const Shape<R, N>& shape) {
  out.kind = Node::Kind::object;
  out.members.reserve(N);
  for (const auto& f : shape.fields) {
    Node value;
    if (f.write(value, record)) out.members.push_back(Node::Member{std::string(f.key), std::move(value)});
  }
  // Other keys follow the named ones, in their own (byte) order.
  if (shape.extra != nullptr) {
    for (const auto& [key, value] : record.*shape.extra) {
      out.members.push_back(Node::Member{key, Node{}});
      write_value(out.members.back().second, value);
    }
  }
}

// Finds the field a key names, by exact bytes: its index in the table, or none.
template <class R, std::size_t N>
[[nodiscard]] constexpr std::optional<std::size_t> field_index(const Shape<R, N>& shape, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (shape.fields[i].key == key) return i;
  }
  return std::nullopt;
}

// ---- Values of several forms ----

namespace detail {
template <std::size_t I, class V>
bool read_form(const Node& node, V& out, ReadContext& ctx) {
  if constexpr (I == std::variant_size_v<V>) {
    return false;
  } else {
    std::variant_alternative_t<I, V> value{};
    if (read_value(node, value, ctx)) {
      out.template emplace<I>(std::move(value));
      return true;
    }
    return read_form<I + 1>(node, out, ctx);
  }
}
}  // namespace detail

// A value with several forms, tried in the order of the variant's alternatives; the first
// that reads wins. When none does, why each failed is dropped for one fixed text naming
// the value ("data did not match any variant of untagged enum Argument").
template <class... Alternatives>
[[nodiscard]] Status read_untagged(const Node& node, std::variant<Alternatives...>& out, std::string_view enum_name,
                                   ReadContext& ctx) {
  if (detail::read_form<0>(node, out, ctx)) return {};
  return std::unexpected(no_matching_variant(enum_name, node));
}

// Written as the form it holds, with nothing to tell the forms apart.
template <class... Alternatives>
void write_untagged(Node& out, const std::variant<Alternatives...>& value) {
  std::visit([&out](const auto& form) { write_value(out, form); }, value);
}

// ---- Enumerations ----

// Member names in declaration order; with a catch-all, any other name reads as that
// member instead of failing.
template <std::size_t N>
struct EnumShape {
  std::array<std::string_view, N> names;
  std::optional<std::size_t> catch_all;
};

// Reads a name or a one-key object whose value is null; gives the member's index.
[[nodiscard]] std::expected<std::size_t, ReadError> read_enum_index(const Node& node,
                                                                    std::span<const std::string_view> names,
                                                                    std::optional<std::size_t> catch_all);

template <class E, std::size_t N>
[[nodiscard]] Status read_enum(const Node& node, E& out, const EnumShape<N>& shape) {
  auto index = read_enum_index(node, shape.names, shape.catch_all);
  if (!index) return std::unexpected(index.error());
  out = static_cast<E>(*index);
  return {};
}

template <class E, std::size_t N>
void write_enum(Node& out, E value, const EnumShape<N>& shape) {
  out.kind = Node::Kind::string;
  out.string = std::string(shape.names[static_cast<std::size_t>(value)]);
}

// ---- Entry points ----

// Reads a whole value as T. The value is taken over.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_from_value(Value&& value) {
  ReadContext ctx;
  T out = T();
  if (auto r = read_value(to_node(std::move(value)), out, ctx); !r) return std::unexpected(r.error());
  return out;
}

template <class T>
[[nodiscard]] std::expected<T, ReadError> read_from_node(const Node& node, ReadContext ctx = {}) {
  T out = T();
  if (auto r = read_value(node, out, ctx); !r) return std::unexpected(r.error());
  return out;
}

// Reads T straight from text: members in text order, a key of a record given twice
// refused, and every error with its line and column.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_from_text(std::string_view text, ParseOptions options = {}) {
  auto node = parse_node(text, options);
  if (!node) return std::unexpected(node.error());
  return read_from_node<T>(*node, ReadContext{.refuse_duplicates = true});
}

// A typed value as a node in declared member order, and as text.
template <class T>
[[nodiscard]] Node to_node_typed(const T& value) {
  Node out;
  write_value(out, value);
  return out;
}

}  // namespace vantrel::core::json
