#include "core/engine/import/staged_world.hpp"

namespace vantrel::core::engine::world_import {

namespace {

using json::field;
using json::Presence;

constexpr json::Shape<Fact, 2> kFactShape{
    "struct Fact",
    "struct Fact with 2 elements",
    {{
        field<&Fact::label>("label", Presence::required),
        field<&Fact::value>("value", Presence::required),
    }},
};

constexpr json::Shape<World, 2> kWorldShape{
    "struct World",
    "struct World with 2 elements",
    {{
        field<&World::name>("name", Presence::required),
        field<&World::facts>("facts", Presence::required),
    }},
};

constexpr json::Shape<IniEdit, 4> kIniEditShape{
    "struct IniEdit",
    "struct IniEdit with 4 elements",
    {{
        field<&IniEdit::file>("file", Presence::required),
        field<&IniEdit::section>("section", Presence::required),
        field<&IniEdit::key>("key", Presence::required),
        field<&IniEdit::value>("value", Presence::required),
    }},
};

constexpr json::Shape<JsonEdit, 3> kJsonEditShape{
    "struct JsonEdit",
    "struct JsonEdit with 3 elements",
    {{
        field<&JsonEdit::file>("file", Presence::required),
        field<&JsonEdit::key>("key", Presence::required),
        field<&JsonEdit::value>("value", Presence::required),
    }},
};

// `world` may be left out of an object (no world information) but not out of
// the array form; only `json` may be missing at the end of an array.
constexpr json::Shape<Staged, 6> kStagedShape{
    "struct Staged",
    "struct Staged with 6 elements",
    {{
        field<&Staged::format>("format", Presence::required),
        field<&Staged::game>("game", Presence::required),
        field<&Staged::world>("world", Presence::optional),
        field<&Staged::present>("present", Presence::required),
        field<&Staged::ini>("ini", Presence::required),
        field<&Staged::json>("json", Presence::defaulted),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, Fact& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kFactShape, ctx);
}
json::Status read_value(const json::Node& node, World& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kWorldShape, ctx);
}
json::Status read_value(const json::Node& node, IniEdit& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kIniEditShape, ctx);
}
json::Status read_value(const json::Node& node, JsonEdit& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kJsonEditShape, ctx);
}
json::Status read_value(const json::Node& node, Staged& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kStagedShape, ctx);
}

void write_value(json::Node& out, const Fact& value) { json::write_record(out, value, kFactShape); }
void write_value(json::Node& out, const World& value) { json::write_record(out, value, kWorldShape); }
void write_value(json::Node& out, const IniEdit& value) { json::write_record(out, value, kIniEditShape); }
void write_value(json::Node& out, const JsonEdit& value) { json::write_record(out, value, kJsonEditShape); }
void write_value(json::Node& out, const Staged& value) { json::write_record(out, value, kStagedShape); }

}  // namespace vantrel::core::engine::world_import
