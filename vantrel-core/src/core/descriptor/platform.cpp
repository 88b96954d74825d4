#include "core/descriptor/platform.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::descriptor {
namespace {

constexpr json::EnumShape<6> runtime_source_shape{{"direct", "steamcmd", "vendor", "tool", "bootstrap", "other"}, 5};
constexpr json::EnumShape<2> extract_kind_shape{{"none", "zip"}, std::nullopt};

// `extract` is defaulted between required keys, so a short array is blamed on `exe`.
constexpr json::Shape<Tool, 4> tool_shape{
    "struct Tool",
    "struct Tool with 4 elements",
    {{
        json::field<&Tool::url>("url", json::Presence::required),
        json::field<&Tool::sha256>("sha256", json::Presence::required),
        json::field<&Tool::extract>("extract"),
        json::field<&Tool::exe>("exe", json::Presence::required),
    }},
};

constexpr json::Shape<SignIn, 2> sign_in_shape{
    "struct SignIn",
    "",
    {{
        json::field<&SignIn::url>("url"),
        json::field<&SignIn::code>("code"),
    }},
};

constexpr json::Shape<Runtime, 15> runtime_shape{
    "struct Runtime",
    "",
    {{
        json::field<&Runtime::source>("source"),
        json::field<&Runtime::url>("url"),
        json::field<&Runtime::sha256>("sha256"),
        json::field<&Runtime::size>("size"),
        json::field<&Runtime::extract>("extract"),
        json::field<&Runtime::strip_components>("stripComponents"),
        json::field<&Runtime::version_setting>("versionSetting"),
        json::field<&Runtime::app_id>("appId"),
        json::field<&Runtime::build_id>("buildId"),
        json::field<&Runtime::size_mb>("sizeMb"),
        json::field<&Runtime::tool>("tool"),
        json::field<&Runtime::args>("args"),
        json::field<&Runtime::version_args>("versionArgs"),
        json::field<&Runtime::sign_in>("signIn"),
        json::field<&Runtime::bootstrap>("bootstrap"),
    }},
};

constexpr json::Shape<Platform, 2> platform_shape{
    "struct Platform",
    "",
    {{
        json::field<&Platform::runtime>("runtime"),
        json::field<&Platform::launch>("launch"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, RuntimeSource& out, json::ReadContext&) {
  return json::read_enum(node, out, runtime_source_shape);
}
json::Status read_value(const json::Node& node, ExtractKind& out, json::ReadContext&) {
  return json::read_enum(node, out, extract_kind_shape);
}
json::Status read_value(const json::Node& node, Tool& out, json::ReadContext& ctx) {
  return json::read_record(node, out, tool_shape, ctx);
}
json::Status read_value(const json::Node& node, SignIn& out, json::ReadContext& ctx) {
  return json::read_record(node, out, sign_in_shape, ctx);
}
json::Status read_value(const json::Node& node, Runtime& out, json::ReadContext& ctx) {
  return json::read_record(node, out, runtime_shape, ctx);
}
json::Status read_value(const json::Node& node, Platform& out, json::ReadContext& ctx) {
  return json::read_record(node, out, platform_shape, ctx);
}

void write_value(json::Node& out, RuntimeSource value) { json::write_enum(out, value, runtime_source_shape); }
void write_value(json::Node& out, ExtractKind value) { json::write_enum(out, value, extract_kind_shape); }
void write_value(json::Node& out, const Tool& value) { json::write_record(out, value, tool_shape); }
void write_value(json::Node& out, const SignIn& value) { json::write_record(out, value, sign_in_shape); }
void write_value(json::Node& out, const Runtime& value) { json::write_record(out, value, runtime_shape); }
void write_value(json::Node& out, const Platform& value) { json::write_record(out, value, platform_shape); }

std::expected<Platforms, DescriptorReadError> deserialize_platforms(json::Value value) {
  return read_descriptor_part<Platforms>(std::move(value));
}
std::expected<Runtime, DescriptorReadError> deserialize_runtime(json::Value value) {
  return read_descriptor_part<Runtime>(std::move(value));
}
std::expected<RuntimeSource, DescriptorReadError> deserialize_runtime_source(json::Value value) {
  return read_descriptor_part<RuntimeSource>(std::move(value));
}
std::expected<ExtractKind, DescriptorReadError> deserialize_extract_kind(json::Value value) {
  return read_descriptor_part<ExtractKind>(std::move(value));
}
std::expected<std::optional<Tool>, DescriptorReadError> deserialize_tool(json::Value value) {
  return read_descriptor_part<std::optional<Tool>>(std::move(value));
}
std::expected<std::optional<SignIn>, DescriptorReadError> deserialize_sign_in(json::Value value) {
  return read_descriptor_part<std::optional<SignIn>>(std::move(value));
}

}  // namespace vantrel::core::descriptor
