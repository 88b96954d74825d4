#include "core/descriptor/console.hpp"

namespace vantrel::core::descriptor {
namespace {

constexpr json::EnumShape<3> console_via_shape{{"stdin", "rcon", "none"}, std::nullopt};
constexpr json::EnumShape<3> rcon_protocol_shape{{"source", "webrcon", "minecraft"}, std::nullopt};

constexpr json::Shape<Rcon, 3> rcon_shape{
    "struct Rcon",
    "",
    {{
        json::field<&Rcon::protocol>("protocol"),
        json::field<&Rcon::port>("port"),
        json::field<&Rcon::secret>("secret"),
    }},
};

constexpr json::Shape<Console, 2> console_shape{
    "struct Console",
    "",
    {{
        json::field<&Console::via>("via"),
        json::field<&Console::rcon>("rcon"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, ConsoleVia& out, json::ReadContext&) {
  return json::read_enum(node, out, console_via_shape);
}
json::Status read_value(const json::Node& node, RconProtocol& out, json::ReadContext&) {
  return json::read_enum(node, out, rcon_protocol_shape);
}
json::Status read_value(const json::Node& node, Rcon& out, json::ReadContext& ctx) {
  return json::read_record(node, out, rcon_shape, ctx);
}
json::Status read_value(const json::Node& node, Console& out, json::ReadContext& ctx) {
  return json::read_record(node, out, console_shape, ctx);
}
void write_value(json::Node& out, ConsoleVia value) { json::write_enum(out, value, console_via_shape); }
void write_value(json::Node& out, RconProtocol value) { json::write_enum(out, value, rcon_protocol_shape); }
void write_value(json::Node& out, const Rcon& value) { json::write_record(out, value, rcon_shape); }
void write_value(json::Node& out, const Console& value) { json::write_record(out, value, console_shape); }

}  // namespace vantrel::core::descriptor
