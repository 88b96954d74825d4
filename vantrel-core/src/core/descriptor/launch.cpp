#include "core/descriptor/launch.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::descriptor {
namespace {

constexpr json::EnumShape<2> cwd_base_shape{{"server", "runtime"}, std::nullopt};
constexpr json::EnumShape<2> host_program_shape{{"java", "other"}, 1};

constexpr json::Shape<Launch, 6> launch_shape{
    "struct Launch",
    "",
    {{
        json::field<&Launch::exe>("exe"),
        json::field<&Launch::args>("args"),
        json::field<&Launch::env>("env"),
        json::field<&Launch::cwd>("cwd"),
        json::field<&Launch::cwd_base>("cwdBase"),
        json::field<&Launch::program>("program"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, CwdBase& out, json::ReadContext&) {
  return json::read_enum(node, out, cwd_base_shape);
}
json::Status read_value(const json::Node& node, HostProgram& out, json::ReadContext&) {
  return json::read_enum(node, out, host_program_shape);
}
json::Status read_value(const json::Node& node, Launch& out, json::ReadContext& ctx) {
  return json::read_record(node, out, launch_shape, ctx);
}
void write_value(json::Node& out, CwdBase value) { json::write_enum(out, value, cwd_base_shape); }
void write_value(json::Node& out, HostProgram value) { json::write_enum(out, value, host_program_shape); }
void write_value(json::Node& out, const Launch& value) { json::write_record(out, value, launch_shape); }

std::expected<Launch, DescriptorReadError> deserialize_launch(json::Value value) {
  return read_descriptor_part<Launch>(std::move(value));
}
std::expected<CwdBase, DescriptorReadError> deserialize_cwd_base(json::Value value) {
  return read_descriptor_part<CwdBase>(std::move(value));
}
std::expected<std::optional<HostProgram>, DescriptorReadError> deserialize_host_program(json::Value value) {
  return read_descriptor_part<std::optional<HostProgram>>(std::move(value));
}

}  // namespace vantrel::core::descriptor
