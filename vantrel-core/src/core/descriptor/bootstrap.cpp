#include "core/descriptor/bootstrap.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::descriptor {
namespace {

constexpr json::Shape<Bootstrap, 12> bootstrap_shape{
    "struct Bootstrap",
    "",
    {{
        json::field<&Bootstrap::metadata_url>("metadataUrl"),
        json::field<&Bootstrap::artifact_url>("artifactUrl"),
        json::field<&Bootstrap::args>("args"),
        json::field<&Bootstrap::ready>("ready"),
        json::field<&Bootstrap::sign_in_command>("signInCommand"),
        json::field<&Bootstrap::expires>("expires"),
        json::field<&Bootstrap::signed_in>("signedIn"),
        json::field<&Bootstrap::download_command>("downloadCommand"),
        json::field<&Bootstrap::produces>("produces"),
        json::field<&Bootstrap::keep>("keep"),
        json::field<&Bootstrap::discard>("discard"),
        json::field<&Bootstrap::seed>("seed"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, Bootstrap& out, json::ReadContext& ctx) {
  return json::read_record(node, out, bootstrap_shape, ctx);
}
void write_value(json::Node& out, const Bootstrap& value) { json::write_record(out, value, bootstrap_shape); }

std::expected<std::optional<Bootstrap>, DescriptorReadError> deserialize_bootstrap(json::Value value) {
  return read_descriptor_part<std::optional<Bootstrap>>(std::move(value));
}

}  // namespace vantrel::core::descriptor
