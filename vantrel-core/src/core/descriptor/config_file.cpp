#include "core/descriptor/config_file.hpp"

namespace vantrel::core::descriptor {
namespace {

constexpr json::EnumShape<5> config_format_shape{{"properties", "ini", "json", "toml", "xml"}, std::nullopt};

constexpr json::Shape<ConfigFile, 3> config_file_shape{
    "struct ConfigFile",
    "",
    {{
        json::field<&ConfigFile::file>("file"),
        json::field<&ConfigFile::format>("format"),
        json::field<&ConfigFile::keys>("keys"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, ConfigFormat& out, json::ReadContext&) {
  return json::read_enum(node, out, config_format_shape);
}
json::Status read_value(const json::Node& node, ConfigFile& out, json::ReadContext& ctx) {
  return json::read_record(node, out, config_file_shape, ctx);
}
void write_value(json::Node& out, ConfigFormat value) { json::write_enum(out, value, config_format_shape); }
void write_value(json::Node& out, const ConfigFile& value) { json::write_record(out, value, config_file_shape); }

}  // namespace vantrel::core::descriptor
