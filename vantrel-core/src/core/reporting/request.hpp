// A request to the product's web service, as reports and backups keep it until it is sent.
#pragma once

#include <string>

#include "core/json/box.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::reporting {

enum class RequestMethod { post, patch, get };

// Which bearer token the request needs.
enum class RequestAuth { user, device };

struct Request {
  RequestMethod method = RequestMethod::post;
  std::string path;  // begins with "/"
  RequestAuth auth = RequestAuth::device;
  json::Box body;  // sent with post and patch
};

// The request as one JSON object with exactly the keys "auth" ("user" or "device"),
// "body", "method" ("post", "patch" or "get") and "path", in that order.
[[nodiscard]] json::Value write_app_error_request(const Request& request);

}  // namespace vantrel::core::reporting
