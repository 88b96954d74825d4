#include "core/json/write.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::json {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
  } else {
    out += format_float(d);
  }
}

void write(std::string& out, const Value& v, int indent, int depth) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>()); return;
    case Value::value_t::number_float: append_float(out, v.get<double>()); return;
    case Value::value_t::string: append_quoted(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        write(out, item, indent, depth + 1);
      }
      newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        append_quoted(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write(out, it.value(), indent, depth + 1);
      }
      newline(out, indent, depth);
      out.push_back('}');
      return;
    }
    default: out += "null"; return;
  }
}

void write(std::string& out, const Node& n, int indent, int depth) {
  switch (n.kind) {
    case Node::Kind::null: out += "null"; return;
    case Node::Kind::boolean: out += n.boolean ? "true" : "false"; return;
    case Node::Kind::unsigned_integer: fmt::format_to(std::back_inserter(out), "{}", n.unsigned_integer); return;
    case Node::Kind::negative_integer: fmt::format_to(std::back_inserter(out), "{}", n.negative_integer); return;
    case Node::Kind::floating: append_float(out, n.floating); return;
    case Node::Kind::string: append_quoted(out, n.string); return;
    case Node::Kind::array: {
      if (n.items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : n.items) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        write(out, item, indent, depth + 1);
      }
      newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Node::Kind::object: {
      if (n.members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : n.members) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        append_quoted(out, key);
        out += indent < 0 ? ":" : ": ";
        write(out, member, indent, depth + 1);
      }
      newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string write_compact(const Value& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

std::string write_compact(const Node& node) {
  std::string out;
  write(out, node, -1, 0);
  return out;
}

std::string write_pretty(const Node& node) {
  std::string out;
  write(out, node, 2, 0);
  return out;
}

}  // namespace vantrel::core::json
