// The device's application logs, for the owner's browser: read through the one reader the
// host registers, split into the renderer's lines and all others, each cut to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel::supervisor::errors {

// Writes up to `capacity` bytes of log text at the start of `buffer`; the count written,
// or a negative number when the logs could not be read.
using AppLogReader = std::function<std::int64_t(char* buffer, std::size_t capacity)>;

inline constexpr std::size_t app_logs_read_buffer = 2'097'152;
inline constexpr std::size_t app_logs_tail_bytes = 524'288;

struct AppLogs {
  std::string main_log;  // or why there are no logs
  std::string renderer_log;
};

// Replaces the registered reader.
void set_app_log_reader(AppLogReader reader);

// Never fails: without logs, `main_log` says why and `renderer_log` is empty.
[[nodiscard]] AppLogs collect_app_logs();

// The text, or its last 512 KiB from the start of a whole line (from a character boundary
// when no line starts there) after the line "[earlier lines dropped]".
[[nodiscard]] std::string app_logs_tail(std::string_view text);

}  // namespace vantrel::supervisor::errors
