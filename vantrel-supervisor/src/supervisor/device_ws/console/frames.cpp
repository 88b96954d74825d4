#include "supervisor/device_ws/console/frames.hpp"

#include <algorithm>

#include "core/device_ws/protocol.hpp"
#include "core/json/write.hpp"
#include "core/text/missed_console_lines.hpp"
#include "core/text/time_stamp.hpp"

namespace vantrel::supervisor::device_ws {

std::string console_stamp_now() {
  return core::format_utc_timestamp(
      std::max(std::chrono::system_clock::now(), std::chrono::system_clock::time_point{}));
}

std::string console_frame_text(std::string_view server_id, std::string_view line, std::string_view stamp) {
  return core::json::write_compact(core::device_ws::log_line_json(server_id, line, stamp));
}

OutgoingMessage console_line_message(const std::shared_ptr<const std::string>& server_id, std::string_view line,
                                     std::string_view stamp, std::chrono::steady_clock::time_point printed_after) {
  OutgoingMessage message = OutgoingMessage::text_message(console_frame_text(*server_id, line, stamp));
  message.console = ConsoleFrameTag{.server_id = server_id, .printed_after = printed_after, .told = 0};
  return message;
}

OutgoingMessage console_notice_message(const std::shared_ptr<const std::string>& server_id, std::uint64_t told,
                                       std::string_view stamp) {
  OutgoingMessage message =
      OutgoingMessage::text_message(console_frame_text(*server_id, core::missed_console_lines_text(told), stamp));
  message.console = ConsoleFrameTag{.server_id = server_id, .printed_after = {}, .told = told};
  return message;
}

}  // namespace vantrel::supervisor::device_ws
