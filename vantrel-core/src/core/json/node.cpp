#include "core/json/node.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::json {
namespace {

template <class N>
Value convert(N&& node) {
  switch (node.kind) {
    case Node::Kind::null: return Value();
    case Node::Kind::boolean: return Value(node.boolean);
    case Node::Kind::unsigned_integer: return Value(node.unsigned_integer);
    case Node::Kind::negative_integer: return Value(node.negative_integer);
    case Node::Kind::floating: return Value(node.floating);
    case Node::Kind::string: return Value(std::forward<N>(node).string);
    case Node::Kind::array: {
      Value out = Value::array();
      auto& items = out.get_ref<Value::array_t&>();
      items.reserve(node.items.size());
      for (auto& item : node.items) items.push_back(convert(std::forward<decltype(item)>(item)));
      return out;
    }
    case Node::Kind::object: {
      Value out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      for (auto& [key, member] : node.members) members[key] = convert(std::forward<decltype(member)>(member));
      return out;
    }
  }
  return Value();
}

}  // namespace

Value to_value(const Node& node) { return convert(node); }
Value to_value(Node&& node) { return convert(std::move(node)); }

Node to_node(const Value& value) {
  Node n;
  switch (value.type()) {
    case Value::value_t::boolean:
      n.kind = Node::Kind::boolean;
      n.boolean = value.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      n.kind = Node::Kind::unsigned_integer;
      n.unsigned_integer = value.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer:
      if (value.get<std::int64_t>() < 0) {
        n.kind = Node::Kind::negative_integer;
        n.negative_integer = value.get<std::int64_t>();
      } else {
        n.kind = Node::Kind::unsigned_integer;
        n.unsigned_integer = value.get<std::uint64_t>();
      }
      break;
    case Value::value_t::number_float:
      n.kind = Node::Kind::floating;
      n.floating = value.get<double>();
      break;
    case Value::value_t::string:
      n.kind = Node::Kind::string;
      n.string = value.get<std::string>();
      break;
    case Value::value_t::array:
      n.kind = Node::Kind::array;
      n.items.reserve(value.size());
      for (const auto& item : value) n.items.push_back(to_node(item));
      break;
    case Value::value_t::object:
      n.kind = Node::Kind::object;
      n.members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) n.members.emplace_back(it.key(), to_node(it.value()));
      break;
    default: break;
  }
  return n;
}

Node to_node(Value&& value) {
  if (value.is_string()) {
    Node n;
    n.kind = Node::Kind::string;
    n.string = std::move(value.get_ref<std::string&>());
    return n;
  }
  if (value.is_object()) {
    Node n;
    n.kind = Node::Kind::object;
    auto& members = value.get_ref<Value::object_t&>();
    n.members.reserve(members.size());
    for (auto& [key, member] : members) n.members.emplace_back(key, to_node(std::move(member)));
    return n;
  }
  if (value.is_array()) {
    Node n;
    n.kind = Node::Kind::array;
    auto& items = value.get_ref<Value::array_t&>();
    n.items.reserve(items.size());
    for (auto& item : items) n.items.push_back(to_node(std::move(item)));
    return n;
  }
  return to_node(static_cast<const Value&>(value));
}

std::string describe_node(const Node& node) {
  switch (node.kind) {
    case Node::Kind::string: return describe_string(node.string);
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
    case Node::Kind::null: return "null";
    default: return describe_value(to_value(node));
  }
}

}  // namespace vantrel::core::json
