#include "core/descriptor/saves.hpp"

#include "core/json/write.hpp"

namespace vantrel::core::descriptor {
namespace {

constexpr json::Shape<Mount, 2> mount_shape{
    "struct Mount",
    "",
    {{
        json::field<&Mount::runtime>("runtime"),
        json::field<&Mount::server>("server"),
    }},
};

constexpr json::Shape<Saves, 3> saves_shape{
    "struct Saves",
    "",
    {{
        json::field<&Saves::paths>("paths"),
        json::field<&Saves::excludes>("excludes"),
        json::field<&Saves::mounts>("mounts"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, Mount& out, json::ReadContext& ctx) {
  return json::read_record(node, out, mount_shape, ctx);
}
json::Status read_value(const json::Node& node, Saves& out, json::ReadContext& ctx) {
  return json::read_record(node, out, saves_shape, ctx);
}
void write_value(json::Node& out, const Mount& value) { json::write_record(out, value, mount_shape); }
void write_value(json::Node& out, const Saves& value) { json::write_record(out, value, saves_shape); }

void serialize_save_mount(const Mount& mount, std::string& out) {
  out += "{\"runtime\":";
  json::append_quoted(out, mount.runtime);
  out += ",\"server\":";
  json::append_quoted(out, mount.server);
  out += '}';
}

}  // namespace vantrel::core::descriptor
