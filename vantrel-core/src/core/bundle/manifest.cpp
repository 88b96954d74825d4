#include "core/bundle/manifest.hpp"

namespace vantrel::core::bundle {
namespace {

using json::Presence;

constexpr json::Shape<Manifest, 7> manifest_shape{
    "struct Manifest",
    "struct Manifest with 7 elements",
    {{
        json::field<&Manifest::bundle>("bundle", Presence::required),
        json::field<&Manifest::url>("url", Presence::required),
        json::field<&Manifest::sha256>("sha256", Presence::required),
        json::field<&Manifest::min_host>("minHost", Presence::required),
        json::field<&Manifest::serial>("serial", Presence::required),
        json::field<&Manifest::platform>("platform", Presence::required),
        json::field<&Manifest::signature>("signature", Presence::required),
    }},
};

constexpr json::Shape<Installed, 4> installed_shape{
    "struct Installed",
    "struct Installed with 4 elements",
    {{
        json::field<&Installed::bundle>("bundle", Presence::optional),
        json::field<&Installed::serial>("serial", Presence::required),
        json::field<&Installed::host_revision>("hostRevision", Presence::required),
        json::field<&Installed::platform>("platform", Presence::required),
    }},
};

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto read = json::read_from_text<T>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace

json::Status read_value(const json::Node& node, Manifest& out, json::ReadContext& ctx) {
  return json::read_record(node, out, manifest_shape, ctx);
}
json::Status read_value(const json::Node& node, Installed& out, json::ReadContext& ctx) {
  return json::read_record(node, out, installed_shape, ctx);
}
void write_value(json::Node& out, const Manifest& value) { json::write_record(out, value, manifest_shape); }
void write_value(json::Node& out, const Installed& value) { json::write_record(out, value, installed_shape); }

std::expected<Manifest, std::string> deserialize_manifest(std::string_view text) { return read_text<Manifest>(text); }

std::expected<Installed, std::string> deserialize_installed(std::string_view text) {
  return read_text<Installed>(text);
}

}  // namespace vantrel::core::bundle
