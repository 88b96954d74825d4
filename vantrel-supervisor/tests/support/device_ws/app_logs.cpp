#include "support/device_ws/app_logs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "supervisor/errors/app_logs.hpp"

namespace vantrel::test {

void serve_large_app_logs() {
  supervisor::errors::set_app_log_reader([](char* buffer, std::size_t capacity) -> std::int64_t {
    static const std::string text = [] {
      std::string out;
      for (int i = 0; out.size() < 2'000'000; ++i) {
        out += fmt::format("main line {} of the host's own log, long enough to count\n", i);
        out += fmt::format("[1] VantrelWeb: renderer line {} of the page's log\n", i);
      }
      return out;
    }();
    const std::size_t size = std::min(capacity, text.size());
    std::memcpy(buffer, text.data(), size);
    return static_cast<std::int64_t>(size);
  });
}

}  // namespace vantrel::test
