#include "core/reporting/request.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::reporting {

json::Value write_app_error_request(const Request& request) {
  json::Value out = json::Value::object();
  out["auth"] = request.auth == RequestAuth::user ? "user" : "device";
  out["body"] = request.body.get();
  switch (request.method) {
    case RequestMethod::post: out["method"] = "post"; break;
    case RequestMethod::patch: out["method"] = "patch"; break;
    case RequestMethod::get: out["method"] = "get"; break;
  }
  out["path"] = request.path;
  return out;
}

}  // namespace vantrel::core::reporting
