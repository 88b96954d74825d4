#include "game/protocol/modpack_request.hpp"

#include "game/protocol/path_field.hpp"

namespace vantrel::game::protocol {

namespace json = core::json;
using json::Presence;

namespace {

constexpr json::Shape<GeyserConfig, 2> kGeyserConfig{"struct GeyserConfig",
                                                     "struct GeyserConfig with 2 elements",
                                                     {
                                                         json::field<&GeyserConfig::path>("path", Presence::required),
                                                         json::field<&GeyserConfig::keys>("keys", Presence::required),
                                                     }};

constexpr json::Shape<ModpackRequest, 6> kModpackRequest{
    "struct ModpackRequest",
    "struct ModpackRequest with 6 elements",
    {
        json::field<&ModpackRequest::modpack>("modpack", Presence::required),
        path_field<&ModpackRequest::cache_dir>("cacheDir", Presence::required),
        json::field<&ModpackRequest::exclude_files>("excludeFiles"),
        json::field<&ModpackRequest::overrides_exclusions>("overridesExclusions"),
        json::field<&ModpackRequest::custom_icon>("customIcon"),
        json::field<&ModpackRequest::geyser_config, json::WriteRule::skip_none>("geyserConfig"),
    }};

constexpr std::string_view kSettingShape = "a tuple of size 2";

}  // namespace

json::Status read_value(const json::Node& node, GeyserSetting& out, json::ReadContext& ctx) {
  if (node.kind != json::Node::Kind::array) return std::unexpected(json::invalid_type(node, kSettingShape));
  if (node.items.size() != 2) return std::unexpected(json::invalid_length(node.items.size(), kSettingShape, node));
  GeyserSetting setting;
  if (auto r = read_value(node.items[0], setting.path, ctx); !r) return r;
  if (auto r = read_value(node.items[1], setting.value, ctx); !r) return r;
  out = std::move(setting);
  return {};
}

void write_value(json::Node& out, const GeyserSetting& value) {
  out.kind = json::Node::Kind::array;
  out.items.resize(2);
  write_value(out.items[0], value.path);
  write_value(out.items[1], value.value);
}

json::Status read_value(const json::Node& node, GeyserConfig& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kGeyserConfig, ctx);
}
void write_value(json::Node& out, const GeyserConfig& value) { json::write_record(out, value, kGeyserConfig); }

json::Status read_value(const json::Node& node, ModpackRequest& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kModpackRequest, ctx);
}
void write_value(json::Node& out, const ModpackRequest& value) { json::write_record(out, value, kModpackRequest); }

}  // namespace vantrel::game::protocol
