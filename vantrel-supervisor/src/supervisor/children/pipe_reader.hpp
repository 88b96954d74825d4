// A buffered reader over a pipe from a child, for reading its output line by line with
// a cap on how much one line may take. Closing it (letting it go) releases the buffer
// and the pipe descriptor together.
//
// A line that lies whole within one read is handed out as a view into the read buffer,
// together with a share of that buffer, so that it can travel to another thread without
// being copied or allocated on the way; the reader takes a fresh buffer for its next
// read while a line still holds the old one.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

// Asks readers to finish: each reads what its pipe holds at that moment (and no more)
// and then reports end of input, even while another process still holds the pipe's
// write end. The process monitor asks once the child has ended, so that everything the
// child wrote before its end is read, and no reader waits on a grandchild that keeps the
// pipe open.
class ReadDrain {
 public:
  ReadDrain();
  ReadDrain(const ReadDrain&) = delete;
  ReadDrain& operator=(const ReadDrain&) = delete;

  void ask();
  [[nodiscard]] bool asked() const { return asked_.load(std::memory_order_acquire); }
  // Readable from the moment of ask(); -1 when no event descriptor could be made (the
  // readers then look at asked() between short waits).
  [[nodiscard]] int event_fd() const { return event_.get(); }

  // The child's end, told by the readers while they wait on their pipes anyway: `ended`
  // becomes readable when the child ends (a pidfd), and the first reader that sees it runs
  // `tell` once. Lets the monitor sleep through a silent child instead of asking after it
  // on a cadence. Set before any reader starts.
  void watch_end(unique_fd ended, std::function<void()> tell);
  // -1 when the end is not watched, or once it has been told.
  [[nodiscard]] int end_fd() const { return end_told_.load(std::memory_order_acquire) ? -1 : ended_.get(); }
  void tell_end() const;

 private:
  std::atomic<bool> asked_{false};
  unique_fd event_;
  unique_fd ended_;
  std::function<void()> tell_end_;
  mutable std::atomic<bool> end_told_{false};
};

// The bytes of one line: a view into a shared read buffer (kept alive by `keeper`), or,
// for a line that spanned reads, bytes of its own.
struct LineBytes {
  std::shared_ptr<const char[]> keeper;
  std::string_view view;  // valid while `keeper` is held
  std::string owned;

  [[nodiscard]] std::string_view bytes() const { return keeper ? view : std::string_view(owned); }
};

class PipeReader {
 public:
  static constexpr std::size_t buffer_bytes = 8192;

  explicit PipeReader(unique_fd fd) : fd_(std::move(fd)) {}
  // A reader that ends early when `drain` is asked (see ReadDrain); its pipe is made
  // non-blocking.
  PipeReader(unique_fd fd, std::shared_ptr<const ReadDrain> drain);

  // Reads bytes up to and including the first newline, but at most `limit` bytes, into
  // `line` (replacing what it held) and gives how many: fewer than asked, without a
  // newline, only at end of input; 0 at end of input. Interrupted reads are retried.
  // Error: errno.
  [[nodiscard]] std::expected<std::size_t, int> read_line(LineBytes& line, std::size_t limit);

  struct Discarded {
    std::size_t bytes = 0;  // 0 only at end of input
    bool newline = false;   // the last byte discarded was a newline
  };

  // As read_line, but the bytes are thrown away.
  [[nodiscard]] std::expected<Discarded, int> discard_line(std::size_t limit);

  // Runs `hook` whenever the reader is about to wait for the pipe (it has read all the
  // pipe holds for now), so that a caller who gathers lines can pass them on before it
  // waits. When the hook answers false the reader does not wait but takes it as the end
  // of input. The pipe is made non-blocking.
  void before_waiting(std::function<bool()> hook);

 private:
  // Refills an empty buffer; false at end of input. Error: errno.
  [[nodiscard]] std::expected<bool, int> fill();
  // One read of the pipe into the buffer: its byte count, 0 at end of input. Error: errno.
  [[nodiscard]] std::expected<std::size_t, int> read_some(char* into, std::size_t size);

  unique_fd fd_;
  std::shared_ptr<const ReadDrain> drain_;
  bool draining_ = false;
  std::size_t drain_left_ = 0;  // while draining: bytes the pipe held when the drain was asked
  std::shared_ptr<char[]> buffer_;
  std::size_t start_ = 0;  // unread bytes are buffer_[start_, end_)
  std::size_t end_ = 0;
  std::function<bool()> before_waiting_;
};

// Closes the reader: its buffer and its pipe descriptor go together.
void drop_pipe_reader(PipeReader reader);

}  // namespace vantrel::supervisor
