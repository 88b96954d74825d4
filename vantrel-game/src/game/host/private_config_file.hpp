// Configuration files that hold secrets (a tunnel's private key) and must stay readable
// by this user alone.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace vantrel::game::host {

// Replaces the file whole with `contents`, mode 0600 whatever it had, through a
// temporary beside it (created 0600, flushed, renamed): a failed write leaves the old
// file as it was. Error: errno.
[[nodiscard]] std::expected<void, int> write_private_config_file(const std::filesystem::path& path,
                                                                 std::string_view contents);

}  // namespace vantrel::game::host
