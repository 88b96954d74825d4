// `EventSink`: where every producer of events hands them, without caring where they go
// (the worker's standard output, the host loop, the command line's printer).
#pragma once

#include <functional>
#include <memory>

#include "game/protocol/event.hpp"

namespace vantrel::game::protocol {

// A shared handle to one callable that takes events. Copies call the same callable,
// which lives as long as its last handle. It may be called from any thread, also from
// several at once: each callable serialises what it must.
class EventSink {
 public:
  using Function = std::function<void(Event)>;

  explicit EventSink(Function emit);

  // Hands one event over; never reports a failure to the caller.
  void operator()(Event event) const;

 private:
  std::shared_ptr<const Function> emit_;
};

// Writes each event as its whole line (`format_event_line`) to the file descriptor,
// one line at a time under the sink's own lock, so that the lines of different threads
// never interleave. The lock is innermost: nothing else is locked while it is held.
// Write failures are ignored. The descriptor stays open and must outlive the sink.
[[nodiscard]] EventSink line_event_sink(int fd);

}  // namespace vantrel::game::protocol
