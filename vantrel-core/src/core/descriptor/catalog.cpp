#include "core/descriptor/catalog.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::descriptor {
namespace {

constexpr json::Shape<Catalog, 4> catalog_shape{
    "struct Catalog",
    "",
    {{
        json::field<&Catalog::blurb>("blurb"),
        json::field<&Catalog::accent>("accent"),
        json::field<&Catalog::art>("art"),
        json::field<&Catalog::listed>("listed"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, Catalog& out, json::ReadContext& ctx) {
  return json::read_record(node, out, catalog_shape, ctx);
}
void write_value(json::Node& out, const Catalog& value) { json::write_record(out, value, catalog_shape); }

std::expected<Catalog, DescriptorReadError> deserialize_catalog(json::Value value) {
  return read_descriptor_part<Catalog>(std::move(value));
}

}  // namespace vantrel::core::descriptor
