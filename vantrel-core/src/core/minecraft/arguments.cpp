#include "core/minecraft/arguments.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace vantrel::core::minecraft {
namespace {

using json::field;
using json::Presence;

constexpr json::Shape<Argument::Ruled, 2> kRuledArgumentShape{
    .expected = "struct Ruled",
    .short_array = "",
    .fields = {field<&Argument::Ruled::rules>("rules", Presence::required),
               field<&Argument::Ruled::value>("value", Presence::required)},
    .forms = json::Forms::object_only,
};

constexpr json::Shape<Arguments, 2> kArgumentsShape{
    .expected = "struct Arguments",
    .short_array = "",
    .fields = {field<&Arguments::game>("game"), field<&Arguments::jvm>("jvm")},
};

}  // namespace

json::Status read_value(const json::Node& node, Values::Single& out, json::ReadContext& ctx) {
  return json::read_value(node, out.text, ctx);
}
json::Status read_value(const json::Node& node, Values::List& out, json::ReadContext& ctx) {
  return json::read_value(node, out.texts, ctx);
}
json::Status read_value(const json::Node& node, Values& out, json::ReadContext& ctx) {
  return json::read_untagged(node, out.form, "Values", ctx);
}
json::Status read_value(const json::Node& node, Argument::Plain& out, json::ReadContext& ctx) {
  return json::read_value(node, out.text, ctx);
}
json::Status read_value(const json::Node& node, Argument::Ruled& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kRuledArgumentShape, ctx);
}
json::Status read_value(const json::Node& node, Argument& out, json::ReadContext& ctx) {
  return json::read_untagged(node, out.form, "Argument", ctx);
}
json::Status read_value(const json::Node& node, Arguments& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kArgumentsShape, ctx);
}

void write_value(json::Node& out, const Values::Single& value) { json::write_value(out, value.text); }
void write_value(json::Node& out, const Values::List& value) { json::write_value(out, value.texts); }
void write_value(json::Node& out, const Values& value) { json::write_untagged(out, value.form); }
void write_value(json::Node& out, const Argument::Plain& value) { json::write_value(out, value.text); }
void write_value(json::Node& out, const Argument::Ruled& value) { json::write_record(out, value, kRuledArgumentShape); }
void write_value(json::Node& out, const Argument& value) { json::write_untagged(out, value.form); }
void write_value(json::Node& out, const Arguments& value) { json::write_record(out, value, kArgumentsShape); }

std::expected<std::optional<Arguments>, json::ReadError> read_version_arguments(json::Value value) {
  return json::read_from_value<std::optional<Arguments>>(std::move(value));
}

std::expected<std::vector<Argument>, json::ReadError> argument_list_from_value(json::Value value) {
  return json::read_from_value<std::vector<Argument>>(std::move(value));
}

std::expected<std::vector<Argument>, json::ReadError> read_argument_list(std::string_view text) {
  return json::read_from_text<std::vector<Argument>>(text);
}

}  // namespace vantrel::core::minecraft
