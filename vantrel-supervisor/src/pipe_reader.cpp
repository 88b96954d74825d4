#include "supervisor/pipe_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrel::supervisor {

std::expected<bool, int> PipeReader::fill() {
  // A line handed out earlier may still look into the buffer: leave it to that line.
  if (!buffer_ || buffer_.use_count() > 1) buffer_ = std::make_shared_for_overwrite<char[]>(buffer_bytes);
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer_.get(), buffer_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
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
