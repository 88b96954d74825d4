#include "core/descriptor/licence.hpp"

namespace vantrel::core::descriptor {
namespace {

constexpr json::Shape<LicenceDocument, 2> licence_document_shape{
    "struct LicenceDocument",
    "struct LicenceDocument with 2 elements",
    {{
        json::field<&LicenceDocument::name>("name", json::Presence::required),
        json::field<&LicenceDocument::url>("url", json::Presence::required),
    }},
};

constexpr json::Shape<AcceptVia, 2> accept_via_shape{
    "struct AcceptVia",
    "struct AcceptVia with 2 elements",
    {{
        json::field<&AcceptVia::file>("file", json::Presence::required),
        json::field<&AcceptVia::contents>("contents", json::Presence::required),
    }},
};

// `documents` and `acceptVia` are defaulted, so a two-element array is a whole licence.
constexpr json::Shape<Licence, 4> licence_shape{
    "struct Licence",
    "struct Licence with 4 elements",
    {{
        json::field<&Licence::name>("name", json::Presence::required),
        json::field<&Licence::url>("url", json::Presence::required),
        json::field<&Licence::documents>("documents"),
        json::field<&Licence::accept_via>("acceptVia"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, LicenceDocument& out, json::ReadContext& ctx) {
  return json::read_record(node, out, licence_document_shape, ctx);
}
json::Status read_value(const json::Node& node, AcceptVia& out, json::ReadContext& ctx) {
  return json::read_record(node, out, accept_via_shape, ctx);
}
json::Status read_value(const json::Node& node, Licence& out, json::ReadContext& ctx) {
  return json::read_record(node, out, licence_shape, ctx);
}
void write_value(json::Node& out, const LicenceDocument& value) {
  json::write_record(out, value, licence_document_shape);
}
void write_value(json::Node& out, const AcceptVia& value) { json::write_record(out, value, accept_via_shape); }
void write_value(json::Node& out, const Licence& value) { json::write_record(out, value, licence_shape); }

}  // namespace vantrel::core::descriptor
