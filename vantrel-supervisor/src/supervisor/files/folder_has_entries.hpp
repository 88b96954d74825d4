// Whether a folder already holds something, asked of the folder that was opened rather
// than of a path that may lead elsewhere by the time it is written into.
#pragma once

#include <expected>

namespace vantrel::supervisor {

// Whether the folder `folder_fd` (opened for reading or with O_PATH) holds any entry but
// "." and "..". It is listed through a descriptor of its own, so `folder_fd`'s position is
// left alone. Error: errno of a folder that cannot be listed.
[[nodiscard]] std::expected<bool, int> folder_has_entries(int folder_fd);

}  // namespace vantrel::supervisor
