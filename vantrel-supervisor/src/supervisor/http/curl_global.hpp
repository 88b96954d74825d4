// libcurl's process-wide set-up, done once before the first handle is made.
#pragma once

namespace vantrel::supervisor::http {

// True once libcurl is ready for use; false when it could not be initialised.
[[nodiscard]] bool ensure_curl_ready();

}  // namespace vantrel::supervisor::http
