// How the sign-in store and a server's extension record replace a file: the bytes go to
// a temporary beside the target, owner-only, flushed to disk, then renamed over it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace vantrel::game::extensions {

// The target's extension replaced by "<pid>.tmp": "store.bin" gives "store.<pid>.tmp",
// "hytale.json" gives "hytale.<pid>.tmp", a name without an extension gets ".<pid>.tmp".
[[nodiscard]] std::filesystem::path sign_in_temporary_path(const std::filesystem::path& target);

// Creates missing parent folders, then writes through `sign_in_temporary_path`. The file
// left is 0600 whatever was there before, a stale temporary included. A failure leaves
// the old target as it was and no temporary. Error: errno.
[[nodiscard]] std::expected<void, int> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantrel::game::extensions
