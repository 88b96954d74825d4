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

std::uint64_t console_frame_wire_bytes(std::string_view server_id, std::string_view line) {
  // {"line":"…","serverId":"…","timestamp":"YYYY-MM-DDTHH:MM:SS.mmmZ","type":"log"}
  constexpr std::size_t around = std::string_view(R"({"line":"","serverId":"","timestamp":"","type":"log"})").size();
  constexpr std::size_t stamp = std::string_view("2000-01-01T00:00:00.000Z").size();
  const std::size_t text = around + stamp + core::json::escaped_size(line) + core::json::escaped_size(server_id);
  return wire_bytes(OutgoingMessage::text_message(std::string())) + text + (text < 126 ? 0 : text < 65'536 ? 2 : 8);
}

std::string console_line_within(std::string_view server_id, std::string_view line, std::uint64_t most,
                                std::size_t least_kept) {
  if (console_frame_wire_bytes(server_id, line) <= most) return std::string(line);
  // Beside the part kept: the frame of the notice at its longest, and the largest header.
  const std::uint64_t beside = console_frame_wire_bytes(server_id, core::cut_console_line_text(line, 0)) + 8;
  const std::size_t budget =
      std::max<std::size_t>(least_kept, most > beside ? static_cast<std::size_t>(most - beside) : 0);
  return core::cut_console_line_text(line, core::json::prefix_within_escaped_size(line, budget));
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
