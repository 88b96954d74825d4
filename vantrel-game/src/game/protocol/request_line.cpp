#include "game/protocol/request_line.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/repeated_key.hpp"
#include "game/protocol/tagged_union.hpp"

namespace vantrel::game::protocol {

namespace json = core::json;

namespace {

constexpr json::ParseOptions kRequestParse{.max_depth = kMaxRequestDepth};

// Every tag but the catch-all's.
template <std::size_t... I>
constexpr auto known_tags(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Command>::tag...};
}
constexpr auto kKnownCommands = known_tags(std::make_index_sequence<std::variant_size_v<Command> - 1>{});
static_assert(CatchAllAlternative<std::variant_alternative_t<std::variant_size_v<Command> - 1, Command>>);

bool is_known_command(std::string_view cmd) {
  for (std::string_view known : kKnownCommands) {
    if (cmd == known) return true;
  }
  return false;
}

std::optional<std::string> text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The object's "reqId" when it reads as one.
std::optional<RequestId> request_id_member(const json::Value& object) {
  auto it = object.find("reqId");
  if (it == object.end()) return std::nullopt;
  RequestId id;
  json::ReadContext ctx;
  if (!read_value(json::to_node(*it), id, ctx)) return std::nullopt;
  return id;
}

// A line that names `repeated` twice: refused, with what its plain reading names.
line::BadFields repeated_member_fields(json::Node&& node, const json::Node::Member& repeated) {
  json::ReadError error = json::duplicate_field(repeated.first, repeated.second);
  std::string fault = json::repeated_key_message("request", repeated.first);
  const json::Value value = json::to_value(std::move(node));
  return line::BadFields{text_member(value, "cmd").value_or(""), text_member(value, "serverId"),
                         request_id_member(value), std::move(error), std::move(fault)};
}

}  // namespace

RequestLine parse_command_line(std::string_view line) {
  if (line.size() > kMaxRequestLineBytes) return line::TooLong{};

  auto node = json::parse_node(line, kRequestParse);
  if (!node) return line::NotJson{std::move(node.error())};
  if (const json::Node::Member* repeated = json::repeated_member(*node)) {
    return repeated_member_fields(std::move(*node), *repeated);
  }

  Command command;
  json::ReadContext ctx{.refuse_duplicates = true};
  auto typed = read_value(*node, command, ctx);
  if (typed) return command;

  // The plain reading: a member given twice keeps its last value.
  json::Value value = json::to_value(std::move(*node));
  if (!value.is_object()) return line::NotARequest{};
  auto cmd = text_member(value, "cmd");
  if (!cmd || !is_known_command(*cmd)) return line::NotARequest{};
  std::optional<std::string> fault;
  if (*cmd == command::StartMinecraft::tag) fault = command::start_minecraft_fault(value);
  return line::BadFields{std::move(*cmd), text_member(value, "serverId"), request_id_member(value),
                         std::move(typed.error()), std::move(fault)};
}

std::optional<ObjectLine> read_object_line(std::string_view line) {
  auto node = json::parse_node(line, kRequestParse);
  if (!node || node->kind != json::Node::Kind::object) return std::nullopt;
  std::optional<std::string> repeated_key;
  if (const json::Node::Member* repeated = json::repeated_member(*node)) repeated_key = repeated->first;
  return ObjectLine{json::to_value(std::move(*node)), std::move(repeated_key)};
}

std::vector<Event> bad_fields_events(const line::BadFields& bad) {
  std::string message = bad.fault.value_or(fmt::format("The {} request has missing or invalid fields.", bad.cmd));
  bool answers_with_req_id = bad.cmd == command::ExtensionStatus::tag || bad.cmd == command::ExtensionForget::tag;
  // The extension requests name themselves by text only.
  const std::string* text_req_id = bad.req_id ? std::get_if<std::string>(&bad.req_id->value) : nullptr;

  std::vector<Event> events;
  events.push_back(event::Error{
      .server_id = bad.server_id,
      .code = "descriptor_invalid",
      .message = message,
      .req_id = answers_with_req_id && text_req_id != nullptr ? std::optional<std::string>(*text_req_id) : std::nullopt,
  });
  if (bad.cmd == command::Console::tag && bad.server_id && bad.req_id) {
    events.push_back(event::ConsoleResponse{
        .server_id = *bad.server_id,
        .req_id = bad.req_id,
        .response = std::move(message),
    });
  }
  return events;
}

}  // namespace vantrel::game::protocol
