#include "game/protocol/minecraft_request.hpp"

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"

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

std::optional<std::string> start_minecraft_fault(const json::Value& request) {
  const auto files = request.find("files");
  if (files == request.end()) return std::nullopt;
  const json::Value* settings = nullptr;
  if (files->is_object()) {
    if (const auto found = files->find("serverProperties"); found != files->end()) settings = &*found;
  } else if (files->is_array() && files->size() > 1) {
    settings = &(*files)[1];
  }
  if (settings == nullptr) return std::nullopt;
  std::optional<std::vector<PropertyPair>> read;
  json::ReadContext ctx;
  if (read_server_properties(json::to_node(*settings), read, ctx)) return std::nullopt;
  return std::string(
      "The start-minecraft request's files.serverProperties must be an object whose values are texts, or a list of "
      "[key, value] pairs of texts.");
}

}  // namespace vantrel::game::protocol::command
