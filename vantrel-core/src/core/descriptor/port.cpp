#include "core/descriptor/port.hpp"

namespace vantrel::core::descriptor {
namespace {

constexpr json::EnumShape<2> port_proto_shape{{"tcp", "udp"}, std::nullopt};

constexpr json::Shape<Port, 5> port_shape{
    "struct Port",
    "",
    {{
        json::field<&Port::name>("name"),
        json::field<&Port::proto>("proto"),
        json::field<&Port::port>("port"),
        json::field<&Port::expose>("expose"),
        json::field<&Port::service>("service"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, PortProto& out, json::ReadContext&) {
  return json::read_enum(node, out, port_proto_shape);
}
json::Status read_value(const json::Node& node, Port& out, json::ReadContext& ctx) {
  return json::read_record(node, out, port_shape, ctx);
}
void write_value(json::Node& out, PortProto value) { json::write_enum(out, value, port_proto_shape); }
void write_value(json::Node& out, const Port& value) { json::write_record(out, value, port_shape); }

}  // namespace vantrel::core::descriptor
