#include "core/descriptor/ready.hpp"

namespace vantrel::core::descriptor {
namespace {

constexpr json::Shape<Ready, 2> ready_shape{
    "struct Ready",
    "",
    {{
        json::field<&Ready::marker>("marker"),
        json::field<&Ready::timeout_ms>("timeoutMs"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, Ready& out, json::ReadContext& ctx) {
  return json::read_record(node, out, ready_shape, ctx);
}
void write_value(json::Node& out, const Ready& value) { json::write_record(out, value, ready_shape); }

}  // namespace vantrel::core::descriptor
