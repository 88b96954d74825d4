#include "game/runner/request_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include "game/protocol/request_line.hpp"
#include "supervisor/log.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::runner {

namespace {

using protocol::kMaxRequestLineBytes;

enum class LineRead { line, too_long, ended };

// Cuts a descriptor into lines without ever holding more than one line's worth (plus
// one byte) of a line that has no end yet.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}

  LineRead next(std::string& line) {
    while (true) {
      std::size_t newline = buffer_.find('\n', start_ + scanned_);
      if (newline != std::string::npos) {
        std::size_t size = newline + 1 - start_;
        if (size > kMaxRequestLineBytes) return LineRead::too_long;
        line.assign(buffer_, start_, size);
        start_ += size;
        scanned_ = 0;
        return LineRead::line;
      }
      scanned_ = buffer_.size() - start_;
      if (scanned_ > kMaxRequestLineBytes) return LineRead::too_long;

      if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      // Never more than one byte past the longest line: enough to know it is too long.
      std::size_t room = std::min<std::size_t>(kChunk, kMaxRequestLineBytes + 1 - buffer_.size());
      std::size_t before = buffer_.size();
      buffer_.resize(before + room);
      ssize_t n = ::read(fd_, buffer_.data() + before, room);
      if (n < 0 && errno == EINTR) {
        buffer_.resize(before);
        continue;
      }
      buffer_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) return LineRead::ended;  // a read failure ends the input silently
      if (n == 0) {
        if (buffer_.empty()) return LineRead::ended;
        // A last line without its line feed counts as a line.
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return LineRead::line;
      }
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no line feed
};

}  // namespace

supervisor::Channel<protocol::Command> make_request_channel() {
  return supervisor::make_bounded_channel<protocol::Command>(kWaitingRequests);
}

void run_request_reader(int input, supervisor::Sender<protocol::Command> commands, protocol::EventSink sink) {
  LineInput lines(input);
  std::string line;
  while (true) {
    switch (lines.next(line)) {
      case LineRead::ended: return;
      case LineRead::too_long: supervisor::log("Runner command exceeds one MiB."); return;
      case LineRead::line: break;
    }

    protocol::RequestLine request = protocol::parse_command_line(line);
    if (auto* command = std::get_if<protocol::Command>(&request)) {
      // Waits while the channel is full: the input is not read meanwhile.
      if (!commands.send(std::move(*command))) return;  // the loop is gone
    } else if (std::holds_alternative<protocol::line::NotJson>(request)) {
      supervisor::log("Ignoring invalid runner JSON.");
    } else if (auto* bad = std::get_if<protocol::line::BadFields>(&request)) {
      for (protocol::Event& event : protocol::bad_fields_events(*bad)) sink(std::move(event));
    } else if (std::holds_alternative<protocol::line::TooLong>(request)) {
      supervisor::log("Runner command exceeds one MiB.");
      return;
    }
    // Anything else is JSON that names no request: dropped without a word.
  }
}

std::expected<void, std::string> start_request_reader(supervisor::Sender<protocol::Command> commands,
                                                      protocol::EventSink sink) {
  auto reader = supervisor::spawn_thread(supervisor::ThreadOptions{},
                                         [commands = std::move(commands), sink = std::move(sink)]() mutable {
                                           run_request_reader(STDIN_FILENO, std::move(commands), std::move(sink));
                                         });
  if (!reader) return std::unexpected(std::move(reader.error()));
  // Ends with standard input; a reader blocked on it when the worker ends goes with the process.
  reader->detach();
  return {};
}

}  // namespace vantrel::game::runner
