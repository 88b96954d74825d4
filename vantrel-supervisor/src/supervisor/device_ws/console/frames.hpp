// The frames in which a peer is shown a console: its lines, and the notices that tell the
// lines it was not shown, tagged so that they can be judged again while they wait in its
// outbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "supervisor/device_ws/peer/outbox.hpp"

namespace vantrel::supervisor::device_ws {

// What a line's frame takes beyond the line's text and its console's id, about: the JSON
// around them, the WebSocket header and a TLS record (see `wire_bytes`).
inline constexpr std::uint64_t console_frame_overhead = 110;

// The time now as a frame's "timestamp" says it (a clock set before 1970 counts as its first
// millisecond).
[[nodiscard]] std::string console_stamp_now();

// The "log" frame of `line` of `server_id`, stamped `stamp`.
[[nodiscard]] std::string console_frame_text(std::string_view server_id, std::string_view line, std::string_view stamp);

// A line printed after `printed_after`, as the message that shows it.
[[nodiscard]] OutgoingMessage console_line_message(const std::shared_ptr<const std::string>& server_id,
                                                   std::string_view line, std::string_view stamp,
                                                   std::chrono::steady_clock::time_point printed_after);

// The notice that `told` lines of `server_id` were not shown, as the message that tells it.
[[nodiscard]] OutgoingMessage console_notice_message(const std::shared_ptr<const std::string>& server_id,
                                                     std::uint64_t told, std::string_view stamp);

}  // namespace vantrel::supervisor::device_ws
