#include "core/reporting/app_error/report_records.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace vantrel::core::reporting {

namespace json = core::json;
using json::Presence;

namespace {

constexpr std::array<std::string_view, 2> kSeverityNames = {"fatal", "error"};
constexpr std::array<std::string_view, 4> kSourceNames = {"ui", "api", "host", "native"};

constexpr json::Shape<Http, 4> kHttpShape{"struct Http",
                                          "struct Http with 4 elements",
                                          {
                                              json::field<&Http::method>("method", Presence::required),
                                              json::field<&Http::url>("url", Presence::required),
                                              json::field<&Http::status>("status", Presence::required),
                                              json::field<&Http::body>("body", Presence::optional),
                                          }};

constexpr json::Shape<Occurrence, 9> kOccurrenceShape{"struct Occurrence",
                                                      "",
                                                      {
                                                          json::field<&Occurrence::source>("source"),
                                                          json::field<&Occurrence::severity>("severity"),
                                                          json::field<&Occurrence::kind>("kind"),
                                                          json::field<&Occurrence::message>("message"),
                                                          json::field<&Occurrence::stack>("stack"),
                                                          json::field<&Occurrence::location>("location"),
                                                          json::field<&Occurrence::http>("http"),
                                                          json::field<&Occurrence::extra>("extra"),
                                                          json::field<&Occurrence::at_ms>("atMs"),
                                                      }};

constexpr json::Shape<Context, 9> kContextShape{"struct Context",
                                                "",
                                                {
                                                    json::field<&Context::device_id>("deviceId"),
                                                    json::field<&Context::session>("session"),
                                                    json::field<&Context::platform>("platform"),
                                                    json::field<&Context::app_version>("appVersion"),
                                                    json::field<&Context::bundle>("bundle"),
                                                    json::field<&Context::ui_version>("uiVersion"),
                                                    json::field<&Context::host_revision>("hostRevision"),
                                                    json::field<&Context::api_url>("apiUrl"),
                                                    json::field<&Context::server_id>("serverId"),
                                                }};

// Only the exact text names the value; the facility's one-key object form does not.
template <class E, std::size_t N>
json::Status read_report_name(const json::Node& node, E& out, const std::array<std::string_view, N>& names) {
  if (node.kind != json::Node::Kind::string) return std::unexpected(json::invalid_type(node, "a string"));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == node.string) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return std::unexpected(json::invalid_value(node, json::expected_variants(names)));
}

}  // namespace

std::string_view severity_name(Severity severity) { return kSeverityNames[static_cast<std::size_t>(severity)]; }
std::string_view source_name(Source source) { return kSourceNames[static_cast<std::size_t>(source)]; }

json::Status read_severity(const json::Node& node, Severity& out, json::ReadContext&) {
  return read_report_name(node, out, kSeverityNames);
}
json::Status read_source(const json::Node& node, Source& out, json::ReadContext&) {
  return read_report_name(node, out, kSourceNames);
}
json::Status read_report_http(const json::Node& node, Http& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kHttpShape, ctx);
}
json::Status read_occurrence(const json::Node& node, Occurrence& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kOccurrenceShape, ctx);
}
json::Status read_report_context(const json::Node& node, Context& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kContextShape, ctx);
}

json::Status read_value(const json::Node& node, Severity& out, json::ReadContext& ctx) {
  return read_severity(node, out, ctx);
}
json::Status read_value(const json::Node& node, Source& out, json::ReadContext& ctx) {
  return read_source(node, out, ctx);
}
json::Status read_value(const json::Node& node, Http& out, json::ReadContext& ctx) {
  return read_report_http(node, out, ctx);
}
json::Status read_value(const json::Node& node, Occurrence& out, json::ReadContext& ctx) {
  return read_occurrence(node, out, ctx);
}
json::Status read_value(const json::Node& node, Context& out, json::ReadContext& ctx) {
  return read_report_context(node, out, ctx);
}

void write_value(json::Node& out, Severity value) {
  out.kind = json::Node::Kind::string;
  out.string = std::string(severity_name(value));
}
void write_value(json::Node& out, Source value) {
  out.kind = json::Node::Kind::string;
  out.string = std::string(source_name(value));
}
void write_value(json::Node& out, const Http& value) { json::write_record(out, value, kHttpShape); }
void write_value(json::Node& out, const Occurrence& value) { json::write_record(out, value, kOccurrenceShape); }
void write_value(json::Node& out, const Context& value) { json::write_record(out, value, kContextShape); }

Context clone_report_context(const Context& context) { return context; }

bool has_repeated_key(const json::Node& node) {
  if (node.kind == json::Node::Kind::array) {
    return std::any_of(node.items.begin(), node.items.end(),
                       [](const json::Node& item) { return has_repeated_key(item); });
  }
  if (node.kind != json::Node::Kind::object) return false;
  std::vector<std::string_view> keys;
  keys.reserve(node.members.size());
  for (const auto& member : node.members) {
    if (has_repeated_key(member.second)) return true;
    keys.push_back(member.first);
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace vantrel::core::reporting
