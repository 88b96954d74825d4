// The device WebSocket server's diagnostic lines: records of the levelled facility under
// one target, each text beginning "[DeviceWs] ". They are formatted only when the
// facility's maximum level admits them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "supervisor/log/levelled.hpp"

namespace vantrel::supervisor::device_ws {

inline constexpr std::string_view device_ws_log_target = "vantrel_dazivaz_ffi::device_ws::log";

namespace detail {
template <class... Args>
void device_ws_log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level)) return;
  std::string text = "[DeviceWs] ";
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  emit_log_record(level, device_ws_log_target, text);
}
}  // namespace detail

template <class... Args>
void device_ws_log_info(fmt::format_string<Args...> format, Args&&... args) {
  detail::device_ws_log(LogLevel::info, format, std::forward<Args>(args)...);
}

template <class... Args>
void device_ws_log_warn(fmt::format_string<Args...> format, Args&&... args) {
  detail::device_ws_log(LogLevel::warn, format, std::forward<Args>(args)...);
}

template <class... Args>
void device_ws_log_debug(fmt::format_string<Args...> format, Args&&... args) {
  detail::device_ws_log(LogLevel::debug, format, std::forward<Args>(args)...);
}

}  // namespace vantrel::supervisor::device_ws
