// Reading a stored request to the product's web service back from JSON: its method and
// which bearer token it needs are enumerations written as a name ("post") or as an object
// whose only key is the name and whose value is null ({"post":null}).
#pragma once

#include <expected>

#include "core/json/record.hpp"
#include "core/reporting/request.hpp"

namespace vantrel::core::reporting {

[[nodiscard]] std::expected<RequestMethod, json::ReadError> read_request_method(const json::Node& node);
[[nodiscard]] std::expected<RequestAuth, json::ReadError> read_request_auth(const json::Node& node);

// The record readers: a Request is an object with "method", "path", "body" and "auth",
// or an array of the four in that order.
[[nodiscard]] json::Status read_value(const json::Node& node, RequestMethod& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, RequestAuth& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Request& out, json::ReadContext& ctx);

}  // namespace vantrel::core::reporting
