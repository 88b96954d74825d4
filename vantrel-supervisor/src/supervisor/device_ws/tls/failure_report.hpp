// Filing a TLS problem of the device WebSocket server as an error report for the next
// launch to send (location "device-ws/tls").
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/reporting/app_error/report_records.hpp"

namespace vantrel::supervisor::device_ws {

// Stashes the report (severity error when `is_error`, else fatal) and logs the outcome;
// nothing at all without a context.
void report_device_tls_failure(const std::optional<core::reporting::Context>& context, std::string_view code,
                               bool is_error, std::string_view message);

// What the certificate manager files through: code, `is_error`, message.
using TlsReporter = std::function<void(std::string_view code, bool is_error, std::string_view message)>;

}  // namespace vantrel::supervisor::device_ws
