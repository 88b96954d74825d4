// Reading a whole small file (a record of a folder, a /proc entry, a kernel setting) through a
// close-on-exec descriptor. Only a regular file is read: a named pipe or a device at the name
// is refused at once (`not_regular_file`, see regular_file.hpp beside it), where opening or reading it
// could wait for ever on whoever put it there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "supervisor/files/regular_file.hpp"

namespace vantrel::supervisor {

// Replaces `contents` with the file at `path` (relative to the folder `dir_fd`, or to the
// current folder with AT_FDCWD). Error: errno, or `not_regular_file`. `contents` is a
// parameter so that a scan over many files can reuse one buffer.
[[nodiscard]] std::expected<void, int> read_whole_file_at(int dir_fd, const char* path, std::string& contents);

[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::string& path);

// The file at `path` when it holds at most `limit` bytes. Error: errno, `not_regular_file`,
// or EFBIG for a larger file, refused by its size before it is read, or once `limit` + 1
// bytes have come (a file still growing, or one that tells no size).
[[nodiscard]] std::expected<std::string, int> read_file_within(const std::string& path, std::uint64_t limit);

// A record, marker or lock file that the program keeps in a folder a game or a user writes,
// read only when its name itself holds a regular file of at most `limit` bytes: a symbolic
// link there is never followed, so a record planted as a link to a file elsewhere is not
// taken for one. Error: errno (ENOENT when nothing is there, EISDIR for a folder),
// `not_regular_file` for a link, a named pipe, a socket or a device, or EFBIG.
[[nodiscard]] std::expected<std::string, int> read_record_file(const std::filesystem::path& path, std::uint64_t limit);

// Everything `path` gives until its end, whatever it is: a regular file, or a pipe or a
// device that ends when its writer says so, however long that takes. Only for a path a user
// names for one read (a command-line argument, which may well be a pipe); never for a file
// of a folder. Error: errno.
[[nodiscard]] std::expected<std::string, int> read_whole_stream(const std::string& path);

}  // namespace vantrel::supervisor
