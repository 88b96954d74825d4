#include "game/protocol/event_sink.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include <unistd.h>

namespace vantrel::game::protocol {

EventSink::EventSink(Function emit) : emit_(std::make_shared<const Function>(std::move(emit))) {}

void EventSink::operator()(Event event) const {
  if (*emit_) (*emit_)(std::move(event));
}

namespace {

struct LineOutput {
  int fd = -1;
  std::mutex mutex;  // guards writes to `fd`, held for one whole line
};

void write_all(int fd, const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

EventSink line_event_sink(int fd) {
  auto output = std::make_shared<LineOutput>();
  output->fd = fd;
  return EventSink([output](Event event) {
    // Formatted before the lock, so that the lock covers only the write.
    std::string line = format_event_line(event);
    std::lock_guard lock(output->mutex);
    write_all(output->fd, line);
  });
}

}  // namespace vantrel::game::protocol
