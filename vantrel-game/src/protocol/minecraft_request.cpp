#include "game/protocol/minecraft_request.hpp"

namespace vantrel::game::protocol::command {

namespace json = core::json;
using json::Presence;
using json::WriteRule;

namespace {

constexpr json::Shape<StartMinecraft, 15> kStartMinecraft{
    "struct variant Command::StartMinecraft",
    "struct variant Command::StartMinecraft with 15 elements",
    {
        json::field<&StartMinecraft::server_id>("serverId", Presence::required),
        json::field<&StartMinecraft::java_path>("javaPath", Presence::required),
        json::field<&StartMinecraft::jar_path, WriteRule::skip_none>("jarPath"),
        json::field<&StartMinecraft::java_args, WriteRule::skip_none>("javaArgs"),
        json::field<&StartMinecraft::working_dir>("workingDir", Presence::required),
        json::field<&StartMinecraft::memory_mb, WriteRule::skip_none>("memoryMb"),
        json::field<&StartMinecraft::rcon_port, WriteRule::skip_none>("rconPort"),
        json::field<&StartMinecraft::rcon_password, WriteRule::skip_none>("rconPassword"),
        json::field<&StartMinecraft::plugin_env>("pluginEnv"),
        json::field<&StartMinecraft::files, WriteRule::skip_none>("files"),
        json::field<&StartMinecraft::install, WriteRule::skip_none>("install"),
        json::field<&StartMinecraft::exe_path, WriteRule::skip_none>("exePath"),
        json::field<&StartMinecraft::ready_marker, WriteRule::skip_none>("readyMarker"),
        json::field<&StartMinecraft::companion, WriteRule::skip_none>("companion"),
        json::field<&StartMinecraft::demux, WriteRule::skip_none>("demux"),
    }};

}  // namespace

json::Status read_value(const json::Node& node, StartMinecraft& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kStartMinecraft, ctx);
}
void write_value(json::Node& out, const StartMinecraft& value) { json::write_record(out, value, kStartMinecraft); }

}  // namespace vantrel::game::protocol::command
