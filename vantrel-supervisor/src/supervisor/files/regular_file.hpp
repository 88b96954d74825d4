// Opening a file that must be a regular file (a record, a marker, a lock) without waiting on
// whatever else stands at its name: a named pipe, a device or a socket that a game or a user
// put in a folder is refused, where opening or reading it could block for ever.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

// The error of a file that is not a regular file. It lies above every errno value the
// kernel gives, so it is never taken for one of them; `file_error_code` and
// `file_error_text` give its text.
inline constexpr int not_regular_file = 4096;

// `path` (relative to the folder `dir_fd`, or to the current folder with AT_FDCWD) opened
// with `flags` plus O_NONBLOCK, O_CLOEXEC and O_NOCTTY (`mode` for a file that O_CREAT
// makes), when it is a regular file. O_NONBLOCK changes nothing for a regular file; it only
// keeps the open of a named pipe from waiting for the pipe's other end. With O_NOFOLLOW in
// `flags`, a symbolic link at the name is not followed but refused as `not_regular_file`:
// what the program itself keeps in a folder (a record, a marker, a lock) is opened so, and a
// link planted at its name never leads a write or a lock out of the folder. Error: errno
// (EISDIR for a folder), or `not_regular_file`.
[[nodiscard]] std::expected<unique_fd, int> open_regular_file_at(int dir_fd, const char* path, int flags,
                                                                 mode_t mode = 0666);
[[nodiscard]] std::expected<unique_fd, int> open_regular_file(const std::filesystem::path& path, int flags,
                                                              mode_t mode = 0666);

// An errno value of the file functions, or `not_regular_file`, as an error code whose text
// is "Not a regular file" for the latter and the system's text otherwise.
[[nodiscard]] std::error_code file_error_code(int error);
// The text of `file_error_code`.
[[nodiscard]] std::string file_error_text(int error);

// Whether a regular file stands at `path`, links followed; false when nothing is there or
// it cannot be looked at.
[[nodiscard]] bool is_plain_file_at(const std::filesystem::path& path);

// What stands at `path` itself (a link is not followed) in place of a regular file, as a
// sentence names it: "a symbolic link", "a named pipe", "a socket", "a folder", "a device".
// None when a regular file is there, nothing is, or it cannot be looked at.
[[nodiscard]] std::optional<std::string> irregular_entry_kind(const std::filesystem::path& path);

// For a record, marker or lock that the program keeps in a folder (`folder_name`: "server
// folder", "host folder"), when something else stands at its name: "{path} is not a regular
// file ({kind}); move it out of the {folder_name} and try again.". None when a regular file
// or nothing is there.
[[nodiscard]] std::optional<std::string> not_regular_file_sentence(const std::filesystem::path& path,
                                                                   std::string_view folder_name);

}  // namespace vantrel::supervisor
