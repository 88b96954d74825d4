// Reading a whole small file (a /proc entry, a kernel setting) through a close-on-exec
// descriptor.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vantrel::supervisor {

// Replaces `contents` with the file at `path` (relative to the folder `dir_fd`, or to the
// current folder with AT_FDCWD). Error: errno. `contents` is a parameter so that a scan
// over many files can reuse one buffer.
[[nodiscard]] std::expected<void, int> read_whole_file_at(int dir_fd, const char* path, std::string& contents);

[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::string& path);

// The file at `path` when it holds at most `limit` bytes. Error: errno, or EFBIG for a
// larger file, refused by its size before it is read, or once `limit` + 1 bytes have come
// (a file still growing, or one that tells no size).
[[nodiscard]] std::expected<std::string, int> read_file_within(const std::string& path, std::uint64_t limit);

}  // namespace vantrel::supervisor
