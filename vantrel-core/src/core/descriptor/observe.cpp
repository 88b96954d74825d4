#include "core/descriptor/observe.hpp"

namespace vantrel::core::descriptor {
namespace {

constexpr json::EnumShape<4> player_count_shape{{"a2s", "rcon", "log-regex", "none"}, std::nullopt};
constexpr json::EnumShape<3> ping_method_shape{{"a2s", "tcp", "none"}, std::nullopt};

constexpr json::Shape<Presence, 2> presence_shape{
    "struct Presence",
    "",
    {{
        json::field<&Presence::join>("join"),
        json::field<&Presence::leave>("leave"),
    }},
};

constexpr json::Shape<Observe, 4> observe_shape{
    "struct Observe",
    "",
    {{
        json::field<&Observe::players>("players"),
        json::field<&Observe::players_command>("playersCommand"),
        json::field<&Observe::presence>("presence"),
        json::field<&Observe::ping>("ping"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, PlayerCount& out, json::ReadContext&) {
  return json::read_enum(node, out, player_count_shape);
}
json::Status read_value(const json::Node& node, PingMethod& out, json::ReadContext&) {
  return json::read_enum(node, out, ping_method_shape);
}
json::Status read_value(const json::Node& node, Presence& out, json::ReadContext& ctx) {
  return json::read_record(node, out, presence_shape, ctx);
}
json::Status read_value(const json::Node& node, Observe& out, json::ReadContext& ctx) {
  return json::read_record(node, out, observe_shape, ctx);
}
void write_value(json::Node& out, PlayerCount value) { json::write_enum(out, value, player_count_shape); }
void write_value(json::Node& out, PingMethod value) { json::write_enum(out, value, ping_method_shape); }
void write_value(json::Node& out, const Presence& value) { json::write_record(out, value, presence_shape); }
void write_value(json::Node& out, const Observe& value) { json::write_record(out, value, observe_shape); }

}  // namespace vantrel::core::descriptor
