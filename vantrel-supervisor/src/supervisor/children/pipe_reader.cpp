#include "supervisor/children/pipe_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vantrel::supervisor {

ReadDrain::ReadDrain() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ReadDrain::ask() {
  asked_.store(true, std::memory_order_release);
  if (event_) {
    const std::uint64_t one = 1;
    (void)!::write(event_.get(), &one, sizeof one);  // stays readable: nobody reads it back
  }
}

void ReadDrain::watch_end(unique_fd ended, std::function<void()> tell) {
  ended_ = std::move(ended);
  tell_end_ = std::move(tell);
}

void ReadDrain::tell_end() const {
  if (end_told_.exchange(true, std::memory_order_acq_rel)) return;
  if (tell_end_) tell_end_();
}

namespace {

void make_reader_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

PipeReader::PipeReader(unique_fd fd, std::shared_ptr<const ReadDrain> drain)
    : fd_(std::move(fd)), drain_(std::move(drain)) {
  if (drain_) make_reader_non_blocking(fd_.get());
}

void PipeReader::before_waiting(std::function<bool()> hook) {
  before_waiting_ = std::move(hook);
  make_reader_non_blocking(fd_.get());
}

std::expected<std::size_t, int> PipeReader::read_some(char* into, std::size_t size) {
  while (true) {
    if (drain_ && !draining_ && drain_->asked()) {
      // From here on only what the pipe holds now is read.
      int waiting = 0;
      draining_ = true;
      drain_left_ = ::ioctl(fd_.get(), FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
    }
    if (draining_) {
      if (drain_left_ == 0) return 0;
      size = std::min(size, drain_left_);
    }
    const ssize_t n = ::read(fd_.get(), into, size);
    if (n >= 0) {
      if (draining_) drain_left_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || (!drain_ && !before_waiting_)) return std::unexpected(errno);
    if (draining_) return 0;
    // Nothing to read for now: wait for the pipe or for the drain.
    if (before_waiting_ && !before_waiting_()) return 0;
    const int drain_fd = drain_ ? drain_->event_fd() : -1;
    const int end_fd = drain_ ? drain_->end_fd() : -1;
    // A negative descriptor is skipped by poll.
    std::array<pollfd, 3> waits{pollfd{fd_.get(), POLLIN, 0}, pollfd{drain_fd, POLLIN, 0}, pollfd{end_fd, POLLIN, 0}};
    const int timeout_ms = drain_ && drain_fd < 0 ? 10 : -1;
    if (::poll(waits.data(), waits.size(), timeout_ms) < 0 && errno != EINTR) {
      return std::unexpected(errno);
    }
    if (end_fd >= 0 && waits[2].revents != 0) drain_->tell_end();
  }
}

std::expected<bool, int> PipeReader::fill() {
  // A line handed out earlier may still look into the buffer: leave it to that line.
  if (!buffer_ || buffer_.use_count() > 1) buffer_ = std::make_shared_for_overwrite<char[]>(buffer_bytes);
  auto n = read_some(buffer_.get(), buffer_bytes);
  if (!n) return std::unexpected(n.error());
  start_ = 0;
  end_ = *n;
  return *n > 0;
}

std::expected<std::size_t, int> PipeReader::read_line(LineBytes& line, std::size_t limit) {
  line.keeper.reset();
  line.view = {};
  line.owned.clear();
  std::size_t total = 0;
  while (total < limit) {
    if (start_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    const char* from = buffer_.get() + start_;
    const std::size_t available = std::min(end_ - start_, limit - total);
    const void* newline = std::memchr(from, '\n', available);
    const std::size_t take =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1 : available;
    const bool whole = total == 0 && (newline || take == limit);
    start_ += take;
    total += take;
    if (whole) {
      line.keeper = buffer_;
      line.view = std::string_view(from, take);
      break;
    }
    line.owned.append(from, take);
    if (newline) break;
  }
  return total;
}

std::expected<PipeReader::Discarded, int> PipeReader::discard_line(std::size_t limit) {
  Discarded discarded;
  while (discarded.bytes < limit) {
    if (start_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    const char* from = buffer_.get() + start_;
    const std::size_t available = std::min(end_ - start_, limit - discarded.bytes);
    const void* newline = std::memchr(from, '\n', available);
    const std::size_t take =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1 : available;
    start_ += take;
    discarded.bytes += take;
    if (newline) {
      discarded.newline = true;
      break;
    }
  }
  return discarded;
}

void drop_pipe_reader(PipeReader reader) { (void)reader; }

}  // namespace vantrel::supervisor
