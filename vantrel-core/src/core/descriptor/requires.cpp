#include "core/descriptor/requires.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::descriptor {
namespace {

constexpr json::Shape<JavaRequirement, 1> java_requirement_shape{
    "struct JavaRequirement",
    "struct JavaRequirement with 1 element",
    {{
        json::field<&JavaRequirement::major>("major", json::Presence::required),
    }},
};

constexpr json::Shape<Requires, 4> requires_shape{
    "struct Requires",
    "",
    {{
        json::field<&Requires::ram_mb>("ramMb"),
        json::field<&Requires::disk_mb>("diskMb"),
        json::field<&Requires::cpu_cores>("cpuCores"),
        json::field<&Requires::java>("java"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, JavaRequirement& out, json::ReadContext& ctx) {
  return json::read_record(node, out, java_requirement_shape, ctx);
}
json::Status read_value(const json::Node& node, Requires& out, json::ReadContext& ctx) {
  return json::read_record(node, out, requires_shape, ctx);
}
void write_value(json::Node& out, const JavaRequirement& value) {
  json::write_record(out, value, java_requirement_shape);
}
void write_value(json::Node& out, const Requires& value) { json::write_record(out, value, requires_shape); }

std::expected<Requires, DescriptorReadError> deserialize_requires(json::Value value) {
  return read_descriptor_part<Requires>(std::move(value));
}
std::expected<std::optional<JavaRequirement>, DescriptorReadError> deserialize_java_requirement(json::Value value) {
  return read_descriptor_part<std::optional<JavaRequirement>>(std::move(value));
}

}  // namespace vantrel::core::descriptor
