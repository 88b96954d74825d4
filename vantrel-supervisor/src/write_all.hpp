// Writing a whole buffer to a descriptor, however short the kernel's writes are.
#pragma once

#include <string_view>

namespace vantrel::supervisor {

// Writes every byte of `bytes` to `fd`, retrying short and interrupted writes. False when
// a write fails (errno tells why) or makes no progress.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

}  // namespace vantrel::supervisor
