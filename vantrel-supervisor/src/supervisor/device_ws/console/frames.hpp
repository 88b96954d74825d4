// The frames in which a peer is shown a console: its lines, and the notices that tell the
// lines it was not shown, tagged so that they can be judged again while they wait in its
// outbox.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "supervisor/device_ws/peer/outbox.hpp"

namespace vantrel::supervisor::device_ws {

// The time now as a frame's "timestamp" says it (a clock set before 1970 counts as its first
// millisecond).
[[nodiscard]] std::string console_stamp_now();

// The "log" frame of `line` of `server_id`, stamped `stamp`.
[[nodiscard]] std::string console_frame_text(std::string_view server_id, std::string_view line, std::string_view stamp);

// What the "log" frame of `line` of `server_id` takes on the wire (`wire_bytes`), counted
// without writing it: the line and the id as the JSON writer escapes them (a control
// character takes six bytes), the JSON and the time stamp around them, and the framing.
[[nodiscard]] std::uint64_t console_frame_wire_bytes(std::string_view server_id, std::string_view line);

// `line` as a frame of at most `most` bytes on the wire shows it: whole when it fits, else cut
// with the notice of what was left out (`core::cut_console_line_text`), at least
// `least_kept` bytes of its escaped text kept.
[[nodiscard]] std::string console_line_within(std::string_view server_id, std::string_view line, std::uint64_t most,
                                              std::size_t least_kept);

// A line printed after `printed_after`, as the message that shows it.
[[nodiscard]] OutgoingMessage console_line_message(const std::shared_ptr<const std::string>& server_id,
                                                   std::string_view line, std::string_view stamp,
                                                   std::chrono::steady_clock::time_point printed_after);

// The notice that `told` lines of `server_id` were not shown, as the message that tells it.
[[nodiscard]] OutgoingMessage console_notice_message(const std::shared_ptr<const std::string>& server_id,
                                                     std::uint64_t told, std::string_view stamp);

}  // namespace vantrel::supervisor::device_ws
