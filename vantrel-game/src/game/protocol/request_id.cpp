#include "game/protocol/request_id.hpp"

namespace vantrel::game::protocol {

core::json::Status read_value(const core::json::Node& node, RequestId& out, core::json::ReadContext&) {
  using Kind = core::json::Node::Kind;
  switch (node.kind) {
    case Kind::string: out.value = node.string; return {};
    case Kind::unsigned_integer: out.value = node.unsigned_integer; return {};
    case Kind::negative_integer: out.value = node.negative_integer; return {};
    case Kind::floating: out.value = node.floating; return {};
    default: return std::unexpected(core::json::invalid_type(node, "a string or a number"));
  }
}

void write_value(core::json::Node& out, const RequestId& id) {
  std::visit([&out](const auto& value) { core::json::write_value(out, value); }, id.value);
}

std::optional<core::json::Value> request_req_id(const core::json::Value& request) {
  if (!request.is_object()) return std::nullopt;
  const auto member = request.find("reqId");
  if (member == request.end()) return std::nullopt;
  return *member;
}

}  // namespace vantrel::game::protocol
