// A request's `reqId`: the client's own name for one request, a text or a number, handed
// back unchanged in the answer so that the client can pair them, whichever way it numbers
// its requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/json/node.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace vantrel::game::protocol {

struct RequestId {
  // A number keeps the kind it came as: 7 is answered 7, -7 is -7 and 7.5 is 7.5.
  std::variant<std::string, std::uint64_t, std::int64_t, double> value;

  RequestId() = default;
  // Ids of text, the common kind, read and compare as the text itself.
  RequestId(std::string text) : value(std::move(text)) {}    // NOLINT(google-explicit-constructor)
  RequestId(const char* text) : value(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const RequestId&, const RequestId&) = default;
};

// A text or a number; anything else is refused as "a string or a number".
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, RequestId& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const RequestId& id);

// A request's `reqId` as it came (any JSON value), when the request is an object that has one.
[[nodiscard]] std::optional<core::json::Value> request_req_id(const core::json::Value& request);

}  // namespace vantrel::game::protocol
