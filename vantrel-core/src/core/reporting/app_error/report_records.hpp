// One application error as it happened (`Occurrence`) and the process that saw it
// (`Context`): the vocabulary that stash files, the fingerprint, the throttle and the
// app error report share.
//
// Reading is strict: unknown keys are skipped, but a key given twice, null in a field
// that is not optional, a value of the wrong type or out of range, or a severity or
// source other than its exact lower-case text makes the record unreadable. An array of
// the field values in table order stands for a record; `Context` and `Occurrence` may
// give fewer, `Http` must give all four.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json/box.hpp"
#include "core/json/record.hpp"

namespace vantrel::core::reporting {

enum class Severity { fatal, error };

// Which side of the product saw the error; errors this program finds itself are
// `native`.
enum class Source { ui, api, host, native };

// The web request that failed, when the error is one.
struct Http {
  std::string method;
  std::string url;
  std::uint16_t status = 0;
  std::optional<std::string> body;

  friend bool operator==(const Http&, const Http&) = default;
};

struct Occurrence {
  Source source = Source::ui;
  Severity severity = Severity::error;
  std::string kind;  // short machine name: "panic", "cert-misconfigured", …
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> location;  // "device-ws/tls", or a panic's file and line
  std::optional<Http> http;
  std::map<std::string, json::Box> extra;  // written in ascending byte order of the key
  std::int64_t at_ms = 0;                  // milliseconds since the Unix epoch

  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

struct Context {
  std::string device_id;
  std::string session;  // the host's is "host-" and its process id
  std::string platform;
  std::string app_version;
  std::optional<std::string> bundle;
  std::optional<std::string> ui_version;
  std::optional<std::uint32_t> host_revision;
  std::string api_url;
  std::optional<std::string> server_id;

  friend bool operator==(const Context&, const Context&) = default;
};

// The texts "fatal"/"error" and "ui"/"api"/"host"/"native".
[[nodiscard]] std::string_view severity_name(Severity severity);
[[nodiscard]] std::string_view source_name(Source source);

// Readers of the parts, one per record.
[[nodiscard]] json::Status read_severity(const json::Node& node, Severity& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_source(const json::Node& node, Source& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_report_http(const json::Node& node, Http& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_occurrence(const json::Node& node, Occurrence& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_report_context(const json::Node& node, Context& out, json::ReadContext& ctx);

// The record facility's hooks. Writing gives every key, in table order, with null for
// an absent optional.
[[nodiscard]] json::Status read_value(const json::Node& node, Severity& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Source& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Http& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Occurrence& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Context& out, json::ReadContext& ctx);
void write_value(json::Node& out, Severity value);
void write_value(json::Node& out, Source value);
void write_value(json::Node& out, const Http& value);
void write_value(json::Node& out, const Occurrence& value);
void write_value(json::Node& out, const Context& value);

// A whole, independent copy of the context.
[[nodiscard]] Context clone_report_context(const Context& context);

// Whether some object in the tree gives one key twice; report texts holding one are
// unreadable at any depth, inside `extra` too.
[[nodiscard]] bool has_repeated_key(const json::Node& node);

}  // namespace vantrel::core::reporting
