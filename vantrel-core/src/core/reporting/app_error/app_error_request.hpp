// The app error report: one occurrence that the throttle lets through, with the process
// that saw it, as a POST to "/api/app-error/". Every text that can carry private data is
// redacted before it is cut to its budget.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json/value.hpp"
#include "core/reporting/app_error/report_records.hpp"
#include "core/reporting/request.hpp"

namespace vantrel::core::reporting {

inline constexpr std::size_t kReportBodyLimit = 16384;
inline constexpr std::size_t kReportExtraLimit = 2048;
inline constexpr std::string_view kDroppedText = "[dropped: report too large]";

// What the throttle knows of the occurrence's fingerprint when it reports it.
struct ReportCounts {
  std::uint32_t occurrences = 0;  // since the fingerprint's previous report, this one included
  std::uint32_t suppressed = 0;   // held back in this process, all fingerprints together
  std::int64_t first_seen_ms = 0;
};

// The request with its 23-key body. `signature` is the occurrence's signature text; it
// is redacted here like the message (and so are the kind and the request's method and
// path), while `fingerprint` stays the one of the unredacted occurrence. A body over
// 16384 compact bytes loses its stack, then its message and extra; it is sent whatever
// its size after that.
[[nodiscard]] Request build_app_error_request(const Context& context, const Occurrence& occurrence,
                                              std::string_view fingerprint, std::string_view signature,
                                              const ReportCounts& counts);

// Whether the value's compact JSON is longer than 16384 bytes; a value that cannot be
// written counts as small enough.
[[nodiscard]] bool report_exceeds_limit(const json::Value& value);

// A copy with every string redacted; keys, numbers, booleans and null unchanged.
[[nodiscard]] json::Value redact_json_value(const json::Value& value);

// "production" for the production API host, "staging" for any other host beginning
// "api.", "unknown" otherwise; the host is taken from the address with or without a
// scheme.
[[nodiscard]] std::string_view deployment_of(std::string_view api_url);

}  // namespace vantrel::core::reporting
