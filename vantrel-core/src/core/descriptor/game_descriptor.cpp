#include "core/descriptor/game_descriptor.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::descriptor {
namespace {

constexpr json::Shape<Mods, 1> mods_shape{
    "struct Mods",
    "",
    {{
        json::field<&Mods::supported>("supported"),
    }},
};

constexpr json::Shape<Extension, 2> extension_shape{
    "struct Extension",
    "",
    {{
        json::field<&Extension::name>("name"),
        json::field<&Extension::config>("config"),
    }},
};

constexpr json::Shape<GameDescriptor, 20> game_descriptor_shape{
    "struct GameDescriptor",
    "",
    {{
        json::field<&GameDescriptor::schema>("schema"),       json::field<&GameDescriptor::id>("id"),
        json::field<&GameDescriptor::name>("name"),           json::field<&GameDescriptor::hosts>("hosts"),
        json::field<&GameDescriptor::catalog>("catalog"),     json::field<&GameDescriptor::licence>("licence"),
        json::field<&GameDescriptor::client>("client"),       json::field<&GameDescriptor::settings>("settings"),
        json::field<&GameDescriptor::requires_>("requires"),  json::field<&GameDescriptor::platforms>("platforms"),
        json::field<&GameDescriptor::ready>("ready"),         json::field<&GameDescriptor::console>("console"),
        json::field<&GameDescriptor::stop>("stop"),           json::field<&GameDescriptor::ports>("ports"),
        json::field<&GameDescriptor::config>("config"),       json::field<&GameDescriptor::saves>("saves"),
        json::field<&GameDescriptor::observe>("observe"),     json::field<&GameDescriptor::mods>("mods"),
        json::field<&GameDescriptor::extension>("extension"), json::field<&GameDescriptor::limits>("limits"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, Mods& out, json::ReadContext& ctx) {
  return json::read_record(node, out, mods_shape, ctx);
}
json::Status read_value(const json::Node& node, Extension& out, json::ReadContext& ctx) {
  return json::read_record(node, out, extension_shape, ctx);
}
json::Status read_value(const json::Node& node, GameDescriptor& out, json::ReadContext& ctx) {
  return json::read_record(node, out, game_descriptor_shape, ctx);
}
void write_value(json::Node& out, const Mods& value) { json::write_record(out, value, mods_shape); }
void write_value(json::Node& out, const Extension& value) { json::write_record(out, value, extension_shape); }
void write_value(json::Node& out, const GameDescriptor& value) {
  json::write_record(out, value, game_descriptor_shape);
}

std::expected<GameDescriptor, DescriptorReadError> deserialize_game_descriptor(json::Value value) {
  return read_descriptor_part<GameDescriptor>(std::move(value));
}
std::expected<Mods, DescriptorReadError> deserialize_mods(json::Value value) {
  return read_descriptor_part<Mods>(std::move(value));
}
std::expected<std::optional<Extension>, DescriptorReadError> deserialize_extension(json::Value value) {
  return read_descriptor_part<std::optional<Extension>>(std::move(value));
}

}  // namespace vantrel::core::descriptor
