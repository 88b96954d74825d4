#include "supervisor/http/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vantrel::supervisor::http {

bool ensure_curl_ready() {
  // curl_global_init is not safe to race with other libcurl calls, so it runs once,
  // before any handle exists; the library stays initialised for the life of the process.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

}  // namespace vantrel::supervisor::http
