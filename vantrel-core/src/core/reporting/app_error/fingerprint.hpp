// Occurrences of one fault are recognised as the same although their messages carry
// other numbers, identifiers, line numbers or bundle hashes: an occurrence reduces to
// a short normalised signature text and a 16-digit fingerprint of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/reporting/app_error/report_records.hpp"

namespace vantrel::core::reporting {

inline constexpr std::size_t kSignatureBudget = 300;

struct ErrorFingerprint {
  std::string signature;    // at most 300 bytes
  std::string fingerprint;  // 16 lowercase hexadecimal digits

  friend bool operator==(const ErrorFingerprint&, const ErrorFingerprint&) = default;
};

// The signature text is, by the first rule that applies: an `api` error's method,
// normalised path and status; up to three stack frames of the innermost cause joined
// by " < "; the location and the normalised message; the normalised message. The
// fingerprint hashes the source, the kind and the signature text. Fields are used as
// they came, before any redaction.
[[nodiscard]] ErrorFingerprint error_fingerprint(const Occurrence& occurrence);

// Every number becomes "#", and so does every run of 8 or more hexadecimal digits and
// dashes that holds a decimal digit (a UUID, a hash).
[[nodiscard]] std::string normalize_error_message(std::string_view text);

// One stack line as "location:symbol" (or either alone): frame numbers, "at ",
// addresses, line and column numbers and Rust hash suffixes removed. Nothing for a line
// that is no frame.
[[nodiscard]] std::optional<std::string> normalize_stack_frame(std::string_view line);

// The file name of a frame location without query, line and column.
[[nodiscard]] std::string normalize_frame_location(std::string_view text);

// A script bundle's file name without its content hash ("main.4f2a9c1e.js" is
// "main.js", "4f2a9c1e.js" is "chunk.js").
[[nodiscard]] std::string normalize_chunk_name(std::string_view name);

// The path of a URL, without query and fragment, numeric and long hexadecimal pieces
// written "{id}".
[[nodiscard]] std::string normalize_frame_url(std::string_view text);

}  // namespace vantrel::core::reporting
