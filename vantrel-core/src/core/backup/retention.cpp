#include "core/backup/retention.hpp"

namespace vantrel::core::backup {
namespace {

constexpr json::Shape<Retention, 3> retention_shape{
    "struct Retention",
    "",
    {{
        json::field<&Retention::last>("last"),
        json::field<&Retention::hourly>("hourly"),
        json::field<&Retention::daily>("daily"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, Retention& out, json::ReadContext& ctx) {
  return json::read_record(node, out, retention_shape, ctx);
}

void write_value(json::Node& out, const Retention& value) { json::write_record(out, value, retention_shape); }

std::expected<Retention, json::ReadError> read_retention(const json::Node& node) {
  return json::read_from_node<Retention>(node, json::ReadContext{.refuse_duplicates = true});
}

}  // namespace vantrel::core::backup
