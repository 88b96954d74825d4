#include "core/reporting/app_error/app_error_request.hpp"

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "core/net/product_endpoints.hpp"
#include "core/reporting/app_error/fingerprint.hpp"
#include "core/reporting/redact.hpp"
#include "core/reporting/truncate.hpp"

namespace vantrel::core::reporting {
namespace {

constexpr std::size_t kMessageBudget = 1024;
constexpr std::size_t kStackBudget = 8192;
constexpr std::size_t kLocationBudget = 256;
constexpr std::size_t kKindBudget = 120;
constexpr std::size_t kMethodBudget = 16;
constexpr std::size_t kHttpBodyBudget = 2048;

std::string request_redact_and_cut(std::string_view text, std::size_t budget) {
  return truncate_text(redact_sensitive_text(text), budget);
}

json::Value request_optional_text(const std::optional<std::string>& text, std::size_t budget) {
  if (!text) return nullptr;
  return request_redact_and_cut(*text, budget);
}

json::Value request_dropped_object() { return json::Value{{"_dropped", true}}; }

json::Value request_extra(const std::map<std::string, json::Box>& extra) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : extra) out[key] = redact_json_value(value.get());
  if (json::write_compact(out).size() > kReportExtraLimit) return request_dropped_object();
  return out;
}

json::Value request_http(const Http& http) {
  json::Value out = json::Value::object();
  out["body"] = request_optional_text(http.body, kHttpBodyBudget);
  out["method"] = request_redact_and_cut(http.method, kMethodBudget);
  out["path"] = redact_sensitive_text(normalize_frame_url(http.url));
  out["status"] = http.status;
  return out;
}

template <class T>
json::Value request_optional(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::string_view deployment_of(std::string_view api_url) {
  if (const std::size_t scheme = api_url.find("://"); scheme != std::string_view::npos) {
    api_url.remove_prefix(scheme + 3);
  }
  const std::string_view host = api_url.substr(0, api_url.find_first_of(":/"));
  if (!host.starts_with("api.")) return "unknown";
  return host == kProductionApiHost ? "production" : "staging";
}

bool report_exceeds_limit(const json::Value& value) { return json::write_compact(value).size() > kReportBodyLimit; }

json::Value redact_json_value(const json::Value& value) {
  if (value.is_string()) return redact_sensitive_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(redact_json_value(item));
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, item] : value.items()) out[key] = redact_json_value(item);
    return out;
  }
  return value;
}

Request build_app_error_request(const Context& context, const Occurrence& occurrence, std::string_view fingerprint,
                                std::string_view signature, const ReportCounts& counts) {
  json::Value body = json::Value::object();
  body["appVersion"] = context.app_version;
  body["bundle"] = request_optional(context.bundle);
  body["deployment"] = deployment_of(context.api_url);
  body["device"] = context.device_id;
  body["extra"] = request_extra(occurrence.extra);
  body["fingerprint"] = fingerprint;
  body["firstSeenMs"] = counts.first_seen_ms;
  body["hostRevision"] = request_optional(context.host_revision);
  body["http"] = occurrence.http ? request_http(*occurrence.http) : json::Value(nullptr);
  body["kind"] = request_redact_and_cut(occurrence.kind, kKindBudget);
  body["lastSeenMs"] = occurrence.at_ms;
  body["location"] = request_optional_text(occurrence.location, kLocationBudget);
  body["message"] = request_redact_and_cut(occurrence.message, kMessageBudget);
  body["occurrences"] = counts.occurrences;
  body["platform"] = context.platform;
  body["server"] = request_optional(context.server_id);
  body["session"] = context.session;
  body["severity"] = severity_name(occurrence.severity);
  body["signature"] = request_redact_and_cut(signature, kSignatureBudget);
  body["source"] = source_name(occurrence.source);
  body["stack"] = request_optional_text(occurrence.stack, kStackBudget);
  body["suppressed"] = counts.suppressed;
  body["uiVersion"] = request_optional(context.ui_version);

  if (report_exceeds_limit(body)) {
    body["stack"] = kDroppedText;
    if (report_exceeds_limit(body)) {
      body["message"] = kDroppedText;
      body["extra"] = request_dropped_object();
    }
  }
  return Request{RequestMethod::post, "/api/app-error/", RequestAuth::device, std::move(body)};
}

}  // namespace vantrel::core::reporting
