#include "game/protocol/event_sink.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include <unistd.h>

namespace vantrel::game::protocol {

namespace {

// What one write of console lines carries at most (beyond one line): enough that a
// flood of lines costs few system calls, small enough that memory stays flat.
constexpr std::size_t kServerLogPiece = 64 * 1024;

}  // namespace

EventSink::EventSink(Function emit) : EventSink(std::move(emit), nullptr) {}

EventSink::EventSink(Function emit, ServerLogsFunction server_logs)
    : functions_(std::make_shared<const Functions>(Functions{std::move(emit), std::move(server_logs)})) {}

void EventSink::operator()(Event event) const {
  if (functions_->emit) functions_->emit(std::move(event));
}

void EventSink::server_logs(std::string_view server_id, std::span<const ServerLogEntry> lines) const {
  if (lines.empty()) return;
  if (functions_->server_logs) {
    functions_->server_logs(server_id, lines);
    return;
  }
  for (const ServerLogEntry& entry : lines) {
    (*this)(event::ServerLog{
        .server_id = std::string(server_id),
        .line = std::string(entry.line),
        .stream = std::string(entry.stream),
    });
  }
}

void write_server_log_lines(std::string_view server_id, std::span<const ServerLogEntry> lines,
                            const std::function<void(std::string_view piece)>& write) {
  std::string piece;
  piece.reserve(kServerLogPiece + 512);
  for (const ServerLogEntry& entry : lines) {
    append_server_log_line(piece, server_id, entry.line, entry.stream);
    if (piece.size() >= kServerLogPiece) {
      write(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) write(piece);
}

namespace {

struct LineOutput {
  int fd = -1;
  std::mutex mutex;  // guards writes to `fd`, held for whole lines
};

void write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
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
  return EventSink(
      [output](Event event) {
        // A console reply may be megabytes long, and longer once escaped: it is written
        // as it is formatted, under the lock for its whole line.
        if (const auto* response = std::get_if<event::ConsoleResponse>(&event)) {
          std::lock_guard lock(output->mutex);
          write_console_response_line(*response, [&](std::string_view piece) { write_all(output->fd, piece); });
          return;
        }
        // Formatted before the lock, so that the lock covers only the write.
        std::string line = format_event_line(event);
        std::lock_guard lock(output->mutex);
        write_all(output->fd, line);
      },
      [output](std::string_view server_id, std::span<const ServerLogEntry> lines) {
        write_server_log_lines(server_id, lines, [&](std::string_view piece) {
          std::lock_guard lock(output->mutex);
          write_all(output->fd, piece);
        });
      });
}

}  // namespace vantrel::game::protocol
