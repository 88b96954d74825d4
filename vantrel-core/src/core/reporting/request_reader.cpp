#include "core/reporting/request_reader.hpp"

#include <array>
#include <string_view>

namespace vantrel::core::reporting {
namespace {

constexpr json::EnumShape<3> request_method_shape{{"post", "patch", "get"}, std::nullopt};

// Named in the order the stored form lists them; the enumeration declares user first.
constexpr std::array<std::string_view, 2> request_auth_names{"device", "user"};
constexpr std::array<RequestAuth, 2> request_auth_values{RequestAuth::device, RequestAuth::user};

// Requests are only read back here; the report writer owns how they are written, so
// these fields carry no writer.
template <auto Member>
constexpr json::Field<Request> stored_request_field(std::string_view key) {
  return json::Field<Request>{
      key,
      json::Presence::required,
      [](const json::Node& node, Request& record, json::ReadContext& ctx) -> json::Status {
        return read_value(node, record.*Member, ctx);
      },
      nullptr,
  };
}

constexpr json::Shape<Request, 4> request_shape{
    "struct Request",
    "struct Request with 4 elements",
    {{
        stored_request_field<&Request::method>("method"),
        stored_request_field<&Request::path>("path"),
        stored_request_field<&Request::body>("body"),
        stored_request_field<&Request::auth>("auth"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, RequestMethod& out, json::ReadContext&) {
  return json::read_enum(node, out, request_method_shape);
}

json::Status read_value(const json::Node& node, RequestAuth& out, json::ReadContext&) {
  auto index = json::read_enum_index(node, request_auth_names, std::nullopt);
  if (!index) return std::unexpected(index.error());
  out = request_auth_values[*index];
  return {};
}

json::Status read_value(const json::Node& node, Request& out, json::ReadContext& ctx) {
  return json::read_record(node, out, request_shape, ctx);
}

std::expected<RequestMethod, json::ReadError> read_request_method(const json::Node& node) {
  return json::read_from_node<RequestMethod>(node);
}

std::expected<RequestAuth, json::ReadError> read_request_auth(const json::Node& node) {
  return json::read_from_node<RequestAuth>(node);
}

}  // namespace vantrel::core::reporting
