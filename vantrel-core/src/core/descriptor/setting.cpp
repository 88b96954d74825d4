#include "core/descriptor/setting.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::descriptor {
namespace {

constexpr json::EnumShape<3> setting_type_shape{{"string", "int", "bool"}, std::nullopt};

constexpr json::Shape<Setting, 13> setting_shape{
    "struct Setting",
    "",
    {{
        json::field<&Setting::key>("key"),
        json::field<&Setting::type>("type"),
        json::field<&Setting::label>("label"),
        json::field<&Setting::default_>("default"),
        json::field<&Setting::min>("min"),
        json::field<&Setting::max>("max"),
        json::field<&Setting::options>("options"),
        json::field<&Setting::option_labels>("optionLabels"),
        json::field<&Setting::create_only>("createOnly"),
        json::field<&Setting::show_when>("showWhen"),
        json::field<&Setting::group>("group"),
        json::field<&Setting::secret>("secret"),
        json::field<&Setting::options_from>("optionsFrom"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, SettingType& out, json::ReadContext&) {
  return json::read_enum(node, out, setting_type_shape);
}
json::Status read_value(const json::Node& node, Setting& out, json::ReadContext& ctx) {
  return json::read_record(node, out, setting_shape, ctx);
}
void write_value(json::Node& out, SettingType value) { json::write_enum(out, value, setting_type_shape); }
void write_value(json::Node& out, const Setting& value) { json::write_record(out, value, setting_shape); }

std::expected<Setting, DescriptorReadError> deserialize_setting(json::Value value) {
  return read_descriptor_part<Setting>(std::move(value));
}
std::expected<SettingType, DescriptorReadError> deserialize_setting_type(json::Value value) {
  return read_descriptor_part<SettingType>(std::move(value));
}

}  // namespace vantrel::core::descriptor
