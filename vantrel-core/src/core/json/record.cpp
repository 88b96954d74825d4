#include "core/json/record.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::json {
namespace {

bool from_text(const Node& n) { return n.begin.line != 0; }

// Scalars are blamed at their last byte, containers at their first.
std::optional<Position> blame(const Node& n) {
  if (!from_text(n)) return std::nullopt;
  return (n.kind == Node::Kind::array || n.kind == Node::Kind::object) ? n.begin : n.end;
}

std::optional<Position> at_end(const Node& n) {
  if (!from_text(n)) return std::nullopt;
  return n.end;
}

template <class T>
Status read_integer(const Node& node, T& out, std::string_view name) {
  if (node.kind == Node::Kind::unsigned_integer) {
    if (node.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(node, name));
    }
    out = static_cast<T>(node.unsigned_integer);
    return {};
  }
  if (node.kind == Node::Kind::negative_integer) {
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(invalid_value(node, name));
    } else {
      if (node.negative_integer < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return std::unexpected(invalid_value(node, name));
      }
      out = static_cast<T>(node.negative_integer);
      return {};
    }
  }
  return std::unexpected(invalid_type(node, name));
}

}  // namespace

ReadError invalid_type(const Node& found, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe_node(found), expected), blame(found)};
}

ReadError invalid_value(const Node& found, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", describe_node(found), expected), blame(found)};
}

ReadError invalid_length(std::size_t length, std::string_view expected, const Node& at) {
  return ReadError{fmt::format("invalid length {}, expected {}", length, expected), at_end(at)};
}

ReadError missing_field(std::string_view key, const Node& object) {
  return ReadError{fmt::format("missing field `{}`", key), at_end(object)};
}

ReadError duplicate_field(std::string_view key, const Node& member) {
  return ReadError{fmt::format("duplicate field `{}`", key),
                   from_text(member) ? std::optional<Position>(member.key_end) : std::nullopt};
}

ReadError custom_error(std::string message, const Node& at) { return ReadError{std::move(message), blame(at)}; }

void keep_other_key(OtherKeys& extra, const std::string& key, const Node& value) {
  extra.insert_or_assign(key, Box(to_value(value)));
}

ReadError no_matching_variant(std::string_view enum_name, const Node& at) {
  return ReadError{fmt::format("data did not match any variant of untagged enum {}", enum_name), at_end(at)};
}

std::string expected_variants(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Status read_value(const Node& node, std::string& out, ReadContext&) {
  if (node.kind != Node::Kind::string) return std::unexpected(invalid_type(node, "a string"));
  out = node.string;
  return {};
}

Status read_value(const Node& node, bool& out, ReadContext&) {
  if (node.kind != Node::Kind::boolean) return std::unexpected(invalid_type(node, "a boolean"));
  out = node.boolean;
  return {};
}

Status read_value(const Node& node, std::uint8_t& out, ReadContext&) { return read_integer(node, out, "u8"); }
Status read_value(const Node& node, std::uint16_t& out, ReadContext&) { return read_integer(node, out, "u16"); }
Status read_value(const Node& node, std::uint32_t& out, ReadContext&) { return read_integer(node, out, "u32"); }
Status read_value(const Node& node, std::uint64_t& out, ReadContext&) { return read_integer(node, out, "u64"); }
Status read_value(const Node& node, std::int32_t& out, ReadContext&) { return read_integer(node, out, "i32"); }
Status read_value(const Node& node, std::int64_t& out, ReadContext&) { return read_integer(node, out, "i64"); }

Status read_value(const Node& node, double& out, ReadContext&) {
  switch (node.kind) {
    case Node::Kind::floating: out = node.floating; return {};
    case Node::Kind::unsigned_integer: out = static_cast<double>(node.unsigned_integer); return {};
    case Node::Kind::negative_integer: out = static_cast<double>(node.negative_integer); return {};
    default: return std::unexpected(invalid_type(node, "f64"));
  }
}

Status read_value(const Node& node, Box& out, ReadContext&) {
  out = Box(to_value(node));
  return {};
}

void write_value(Node& out, const std::string& value) {
  out.kind = Node::Kind::string;
  out.string = value;
}
void write_value(Node& out, bool value) {
  out.kind = Node::Kind::boolean;
  out.boolean = value;
}
void write_value(Node& out, std::uint64_t value) {
  out.kind = Node::Kind::unsigned_integer;
  out.unsigned_integer = value;
}
void write_value(Node& out, std::int64_t value) {
  if (value >= 0) {
    write_value(out, static_cast<std::uint64_t>(value));
    return;
  }
  out.kind = Node::Kind::negative_integer;
  out.negative_integer = value;
}
void write_value(Node& out, double value) {
  out.kind = Node::Kind::floating;
  out.floating = value;
}
void write_value(Node& out, const Box& value) { out = to_node(value.get()); }

std::expected<std::size_t, ReadError> read_enum_index(const Node& node, std::span<const std::string_view> names,
                                                      std::optional<std::size_t> catch_all) {
  const std::string* name = nullptr;
  const Node* blamed = &node;
  if (node.kind == Node::Kind::string) {
    name = &node.string;
  } else if (node.kind == Node::Kind::object) {
    if (node.members.size() != 1) {
      return std::unexpected(ReadError{"invalid value: map, expected map with a single key", blame(node)});
    }
    name = &node.members[0].first;
  } else {
    return std::unexpected(invalid_type(node, "string or map"));
  }
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      index = i;
      break;
    }
  }
  if (!index) {
    if (!catch_all) {
      return std::unexpected(ReadError{
          fmt::format("unknown variant `{}`, expected {}", *name, expected_variants(names)),
          node.kind == Node::Kind::object && from_text(node) ? std::optional<Position>(node.members[0].second.key_end)
                                                             : blame(*blamed)});
    }
    index = catch_all;
  }
  if (node.kind == Node::Kind::object && node.members[0].second.kind != Node::Kind::null) {
    return std::unexpected(invalid_type(node.members[0].second, "unit"));
  }
  return *index;
}

}  // namespace vantrel::core::json
