// Keeping an application error for a later report: a component that cannot report it
// now (the device WebSocket server inside the host) writes it as a stash file into the
// crash folder.
#pragma once

#include <expected>
#include <string>

#include "core/json/value.hpp"
#include "core/reporting/app_error/report_records.hpp"

namespace vantrel::supervisor::errors {

// Writes "stash-<ns>-<n>.json" (nanoseconds since the epoch, then a per-process counter
// from 0) holding the two records, complete or not at all. Returns
// {"path": path, "stashed": true}, or {"reason": "no crash directory", "stashed": false}
// when no crash folder is set; the error "could not stash a report: {reason}" when the
// file cannot be written.
[[nodiscard]] std::expected<core::json::Value, std::string> stash_app_error(
    const core::reporting::Context& context, const core::reporting::Occurrence& occurrence);

}  // namespace vantrel::supervisor::errors
