// Large application logs for tests and benchmarks of the device WebSocket's log pages.
#pragma once

namespace vantrel::test {

// Installs a log reader that serves two mebibytes of log text, half of it the page's own
// renderer lines, so each `get-app-logs` answer carries the last 512 KiB of both (about a
// mebibyte). Remove it with `supervisor::errors::set_app_log_reader({})`.
void serve_large_app_logs();

}  // namespace vantrel::test
