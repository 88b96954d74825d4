// Writing a whole buffer to a descriptor or a connected socket, however short the
// kernel's writes are.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

// Writes every byte of `bytes` to `fd`, retrying short and interrupted writes. False when
// a write fails (errno tells why) or makes no progress.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// Sends every byte of `bytes` on a connected socket without raising SIGPIPE, retrying
// short and interrupted sends. The error is the operating system's text, or "failed to
// write whole buffer" for a send that took nothing.
[[nodiscard]] std::expected<void, std::string> socket_write_all(int socket, std::string_view bytes);

}  // namespace vantrel::supervisor
