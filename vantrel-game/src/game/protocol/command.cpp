#include "game/protocol/command.hpp"

#include <nlohmann/json.hpp>

#include "game/protocol/tagged_union.hpp"

namespace vantrel::game::protocol {

namespace json = core::json;
using json::Presence;
using json::WriteRule;

namespace command {
namespace {

constexpr TaggedUnionForm kCommandForm{"cmd", "internally tagged enum Command", true};

constexpr json::Shape<Hello, 2> kHello{"struct variant Command::Hello",
                                       "",
                                       {
                                           json::field<&Hello::protocol>("protocol"),
                                           json::field<&Hello::seal_key, WriteRule::skip_none>("sealKey"),
                                       }};

constexpr json::Shape<StartTunnel, 3> kStartTunnel{
    "struct variant Command::StartTunnel",
    "struct variant Command::StartTunnel with 3 elements",
    {
        json::field<&StartTunnel::server_id>("serverId", Presence::required),
        json::field<&StartTunnel::bin_path>("binPath", Presence::required),
        json::field<&StartTunnel::conf_path>("confPath", Presence::required),
    }};

constexpr json::Shape<Console, 3> kConsole{"struct variant Command::Console",
                                           "struct variant Command::Console with 3 elements",
                                           {
                                               json::field<&Console::server_id>("serverId", Presence::required),
                                               json::field<&Console::command>("command", Presence::required),
                                               json::field<&Console::req_id, WriteRule::skip_none>("reqId"),
                                           }};

constexpr json::Shape<Stop, 1> kStop{"struct variant Command::Stop",
                                     "struct variant Command::Stop with 1 element",
                                     {
                                         json::field<&Stop::server_id>("serverId", Presence::required),
                                     }};

constexpr json::Shape<ExtensionStatus, 3> kExtensionStatus{
    "struct variant Command::ExtensionStatus",
    "struct variant Command::ExtensionStatus with 3 elements",
    {
        json::field<&ExtensionStatus::extension>("extension", Presence::required),
        json::field<&ExtensionStatus::runtime_root>("runtimeRoot"),
        json::field<&ExtensionStatus::req_id, WriteRule::skip_none>("reqId"),
    }};

constexpr json::Shape<ExtensionForget, 3> kExtensionForget{
    "struct variant Command::ExtensionForget",
    "struct variant Command::ExtensionForget with 3 elements",
    {
        json::field<&ExtensionForget::extension>("extension", Presence::required),
        json::field<&ExtensionForget::runtime_root>("runtimeRoot"),
        json::field<&ExtensionForget::req_id, WriteRule::skip_none>("reqId"),
    }};

constexpr json::Shape<PromptAnswer, 3> kPromptAnswer{
    "struct variant Command::PromptAnswer",
    "struct variant Command::PromptAnswer with 3 elements",
    {
        json::field<&PromptAnswer::server_id>("serverId", Presence::required),
        json::field<&PromptAnswer::prompt_id>("promptId", Presence::required),
        json::field<&PromptAnswer::value>("value", Presence::required),
    }};

}  // namespace

json::Status read_value(const json::Node& node, Hello& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kHello, ctx);
}
void write_value(json::Node& out, const Hello& value) { json::write_record(out, value, kHello); }

json::Status read_value(const json::Node& node, StartTunnel& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kStartTunnel, ctx);
}
void write_value(json::Node& out, const StartTunnel& value) { json::write_record(out, value, kStartTunnel); }

json::Status read_value(const json::Node& node, Console& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kConsole, ctx);
}
void write_value(json::Node& out, const Console& value) { json::write_record(out, value, kConsole); }

json::Status read_value(const json::Node& node, Stop& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kStop, ctx);
}
void write_value(json::Node& out, const Stop& value) { json::write_record(out, value, kStop); }

json::Status read_value(const json::Node& node, ExtensionStatus& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kExtensionStatus, ctx);
}
void write_value(json::Node& out, const ExtensionStatus& value) { json::write_record(out, value, kExtensionStatus); }

json::Status read_value(const json::Node& node, ExtensionForget& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kExtensionForget, ctx);
}
void write_value(json::Node& out, const ExtensionForget& value) { json::write_record(out, value, kExtensionForget); }

json::Status read_value(const json::Node& node, PromptAnswer& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kPromptAnswer, ctx);
}
void write_value(json::Node& out, const PromptAnswer& value) { json::write_record(out, value, kPromptAnswer); }

json::Status read_value(const json::Node& node, Command& out, json::ReadContext& ctx) {
  return read_tagged_union(node, out, ctx, kCommandForm);
}

void write_value(json::Node& out, const Command& value) { write_tagged_union(out, value, kCommandForm.tag_key); }

}  // namespace command

std::string_view command_tag(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::string_view {
        using T = std::decay_t<decltype(c)>;
        if constexpr (CatchAllAlternative<T>) {
          return c.tag;
        } else {
          return T::tag;
        }
      },
      command);
}

std::expected<Command, json::ReadError> read_command_object(const json::Value& object) {
  if (!object.is_object()) return std::unexpected(json::ReadError{"a request must be a JSON object", std::nullopt});
  return json::read_from_node<Command>(json::to_node(object));
}

}  // namespace vantrel::game::protocol
