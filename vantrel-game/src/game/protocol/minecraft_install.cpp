#include "game/protocol/minecraft_install.hpp"

#include "game/protocol/path_field.hpp"

namespace vantrel::game::protocol {

namespace json = core::json;
using json::Presence;
using json::WriteRule;

namespace {

constexpr json::Shape<ModsRequest, 2> kModsRequest{"struct ModsRequest",
                                                   "",
                                                   {
                                                       json::field<&ModsRequest::projects>("projects"),
                                                       json::field<&ModsRequest::excluded>("excluded"),
                                                   }};

constexpr json::Shape<PluginsRequest, 2> kPluginsRequest{
    "struct PluginsRequest",
    "",
    {
        json::field<&PluginsRequest::custom_plugins>("customPlugins"),
        json::field<&PluginsRequest::api_host, WriteRule::skip_none>("apiHost"),
    }};

constexpr json::Shape<JavaRequest, 2> kJavaRequest{
    "struct JavaRequest",
    "struct JavaRequest with 2 elements",
    {
        path_field<&JavaRequest::runtime_dir>("runtimeDir", Presence::required),
        path_field<&JavaRequest::bundled>("bundled"),
    }};

constexpr json::Shape<Install, 7> kInstall{
    "struct Install",
    "struct Install with 7 elements",
    {
        json::field<&Install::loader>("loader", Presence::required),
        json::field<&Install::version, WriteRule::skip_none>("version"),
        json::field<&Install::loader_version, WriteRule::skip_none>("loaderVersion"),
        json::field<&Install::mods, WriteRule::skip_none>("mods"),
        json::field<&Install::modpack, WriteRule::skip_none>("modpack"),
        json::field<&Install::plugins, WriteRule::skip_none>("plugins"),
        json::field<&Install::java, WriteRule::skip_none>("java"),
    }};

}  // namespace

json::Status read_value(const json::Node& node, ModsRequest& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kModsRequest, ctx);
}
void write_value(json::Node& out, const ModsRequest& value) { json::write_record(out, value, kModsRequest); }

json::Status read_value(const json::Node& node, PluginsRequest& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kPluginsRequest, ctx);
}
void write_value(json::Node& out, const PluginsRequest& value) { json::write_record(out, value, kPluginsRequest); }

json::Status read_value(const json::Node& node, JavaRequest& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kJavaRequest, ctx);
}
void write_value(json::Node& out, const JavaRequest& value) { json::write_record(out, value, kJavaRequest); }

json::Status read_value(const json::Node& node, Install& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kInstall, ctx);
}
void write_value(json::Node& out, const Install& value) { json::write_record(out, value, kInstall); }

}  // namespace vantrel::game::protocol
