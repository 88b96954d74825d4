// Paths a user typed, made whole from the folder the command runs in. Some of them are
// used from another folder later: the game server runs in its own folder, a staged world
// may be applied by another process, and a loader's installer runs in the server folder.
#pragma once

#include <filesystem>

namespace vantrel::game::cli {

// `path` joined to the current folder when it is relative; an absolute or empty path, and
// any path when the current folder cannot be read, as it is.
[[nodiscard]] std::filesystem::path from_current_folder(const std::filesystem::path& path);

}  // namespace vantrel::game::cli
