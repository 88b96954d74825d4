#include "supervisor/world_import/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include "supervisor/files/write_all.hpp"
#include "supervisor/world_import/byte_count.hpp"

namespace vantrel::supervisor::world_import {

namespace wi = core::engine::world_import;

namespace {

constexpr std::uint64_t kFolderCopyGrowth = 64 * 1024 * 1024;

// Adds one copied chunk of the current file to the counts; a report every 8 MiB of it.
void count_copied(CopyProgress& progress, std::uint64_t bytes) {
  progress.received = saturating_add(progress.received, bytes);
  progress.since_report += bytes;
  if (progress.since_report >= kProgressStep) {
    progress.since_report = 0;
    emit_progress(progress);
  }
}

}  // namespace

void emit_progress(const CopyProgress& progress) {
  if (progress.emit != nullptr && *progress.emit) {
    (*progress.emit)(wi::import_event::Progress{"copy", progress.received, progress.total});
  }
}

std::uint64_t growth_allowance(std::uint64_t listed) {
  return std::max(saturating_add(listed, kFolderCopyGrowth), saturating_add(listed, listed));
}

std::expected<void, CopyFailure> copy_picked_file(const std::function<ssize_t(std::span<char>)>& read_chunk,
                                                  int target_fd, std::uint64_t allowance, std::span<char> buffer,
                                                  CopyProgress& progress) {
  std::uint64_t copied = 0;
  for (;;) {
    if (progress.stopped()) return std::unexpected(CopyFailure::stopped);
    const ssize_t got = read_chunk(buffer);
    if (got < 0) return std::unexpected(CopyFailure::read);
    if (got == 0) return {};
    copied = saturating_add(copied, static_cast<std::uint64_t>(got));
    if (copied > allowance) return std::unexpected(CopyFailure::too_large);
    if (!write_all(target_fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return std::unexpected(CopyFailure::write);
    }
    count_copied(progress, static_cast<std::uint64_t>(got));
  }
}

std::expected<void, CopyFailure> copy_picked_file_keeping_holes(int source_fd, int target_fd, std::uint64_t allowance,
                                                                std::span<char> buffer, CopyProgress& progress) {
  const auto failed_on = [](int error) {
    const bool target_full = error == ENOSPC || error == EFBIG || error == EDQUOT;
    return std::unexpected(target_full ? CopyFailure::write : CopyFailure::read);
  };
  bool in_kernel = true;
  std::uint64_t at = 0;  // how far the file is copied, holes included
  for (;;) {
    // The next run of data and where it ends. A filesystem that cannot tell holes from
    // data has one run, to the end of the file.
    off_t data = ::lseek(source_fd, static_cast<off_t>(at), SEEK_DATA);
    off_t hole = data;
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole, or nothing, from here on
    if (data < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
      data = static_cast<off_t>(at);
      hole = std::numeric_limits<off_t>::max();
    } else if (data < 0 || (hole = ::lseek(source_fd, data, SEEK_HOLE)) < 0) {
      return std::unexpected(CopyFailure::read);
    }
    if (static_cast<std::uint64_t>(data) > allowance) return std::unexpected(CopyFailure::too_large);
    count_copied(progress, static_cast<std::uint64_t>(data) - at);
    at = static_cast<std::uint64_t>(data);
    while (at < static_cast<std::uint64_t>(hole)) {
      if (progress.stopped()) return std::unexpected(CopyFailure::stopped);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(hole) - at));
      ssize_t got = 0;
      if (in_kernel) {
        off_t from = static_cast<off_t>(at);
        off_t to = static_cast<off_t>(at);
        got = ::copy_file_range(source_fd, &from, target_fd, &to, want, 0);
        if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          in_kernel = false;  // these two filesystems cannot: the same steps through the buffer
          continue;
        }
      } else {
        got = ::pread(source_fd, buffer.data(), want, static_cast<off_t>(at));
        if (got > 0) {
          for (std::size_t written = 0; written < static_cast<std::size_t>(got);) {
            const ssize_t put = ::pwrite(target_fd, buffer.data() + written, static_cast<std::size_t>(got) - written,
                                         static_cast<off_t>(at + written));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return std::unexpected(CopyFailure::write);
            written += static_cast<std::size_t>(put);
          }
        }
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return failed_on(errno);
      if (got == 0 && in_kernel) {
        in_kernel = false;  // some filesystems copy nothing where there are bytes: read them
        continue;
      }
      if (got == 0) break;  // the file ended early: it shrank while it was copied
      at = saturating_add(at, static_cast<std::uint64_t>(got));
      if (at > allowance) return std::unexpected(CopyFailure::too_large);
      count_copied(progress, static_cast<std::uint64_t>(got));
    }
    if (at < static_cast<std::uint64_t>(hole)) break;
  }
  // A hole at the end is a length, not bytes.
  struct stat status {};
  if (::fstat(source_fd, &status) != 0) return std::unexpected(CopyFailure::read);
  const auto length = static_cast<std::uint64_t>(status.st_size);
  if (length > at) {
    if (length > allowance) return std::unexpected(CopyFailure::too_large);
    if (::ftruncate(target_fd, status.st_size) != 0) return failed_on(errno);
    count_copied(progress, length - at);
  }
  return {};
}

}  // namespace vantrel::supervisor::world_import
