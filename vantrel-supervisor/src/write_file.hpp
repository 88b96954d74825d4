// Writing a whole small file (a marker, a configuration, a seed file) in one go.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace vantrel::supervisor {

// Creates the file (mode 0666 before the umask) or empties it, and writes `contents`.
// Error: errno.
[[nodiscard]] std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace vantrel::supervisor
