#include "core/descriptor/stop.hpp"

namespace vantrel::core::descriptor {
namespace {

constexpr json::EnumShape<3> stop_via_shape{{"console", "interrupt", "extension"}, std::nullopt};

constexpr json::Shape<Stop, 3> stop_shape{
    "struct Stop",
    "",
    {{
        json::field<&Stop::via>("via"),
        json::field<&Stop::command>("command"),
        json::field<&Stop::grace_ms>("graceMs"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, StopVia& out, json::ReadContext&) {
  return json::read_enum(node, out, stop_via_shape);
}
json::Status read_value(const json::Node& node, Stop& out, json::ReadContext& ctx) {
  return json::read_record(node, out, stop_shape, ctx);
}
void write_value(json::Node& out, StopVia value) { json::write_enum(out, value, stop_via_shape); }
void write_value(json::Node& out, const Stop& value) { json::write_record(out, value, stop_shape); }

}  // namespace vantrel::core::descriptor
