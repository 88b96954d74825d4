// `EventSink`: where every producer of events hands them, without caring where they go
// (the worker's standard output, the host loop, the command line's printer).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "game/protocol/event.hpp"

namespace vantrel::game::protocol {

// One console line of a `server-log` event, as the console path hands lines over by the
// batch: views that stay valid for the call.
struct ServerLogEntry {
  std::string_view line;
  std::string_view stream;
};

// A shared handle to one callable that takes events. Copies call the same callable,
// which lives as long as its last handle. It may be called from any thread, also from
// several at once: each callable serialises what it must.
//
// `server-log` events may also come by the batch (server_logs). A sink that writes lines
// takes a batch in one go; any other sink gets one ServerLog event per line, so every
// sink sees the same events in the same order either way.
class EventSink {
 public:
  using Function = std::function<void(Event)>;
  using ServerLogsFunction = std::function<void(std::string_view server_id, std::span<const ServerLogEntry> lines)>;

  explicit EventSink(Function emit);
  EventSink(Function emit, ServerLogsFunction server_logs);

  // Hands one event over; never reports a failure to the caller.
  void operator()(Event event) const;

  // One `server-log` event per line, in order, as if each were handed over alone.
  void server_logs(std::string_view server_id, std::span<const ServerLogEntry> lines) const;

 private:
  struct Functions {
    Function emit;
    ServerLogsFunction server_logs;  // empty: one event per line through `emit`
  };
  std::shared_ptr<const Functions> functions_;
};

// Writes each event as its whole line (`format_event_line`) to the file descriptor,
// one line at a time under the sink's own lock, so that the lines of different threads
// never interleave. A `console-response` line is written in pieces as it is formatted
// (write_console_response_line), the lock held for all of them. A batch of `server-log`
// lines is formatted straight into one buffer and written with as few calls as its size
// allows (whole lines only, in order). The lock is innermost: nothing else is locked
// while it is held. Write failures are ignored. The descriptor stays open and must
// outlive the sink.
[[nodiscard]] EventSink line_event_sink(int fd);

// Formats `lines` as `server-log` event lines (append_server_log_line) into pieces of
// about 64 KiB and hands each piece, whole lines only and in order, to `write`.
void write_server_log_lines(std::string_view server_id, std::span<const ServerLogEntry> lines,
                            const std::function<void(std::string_view piece)>& write);

}  // namespace vantrel::game::protocol
