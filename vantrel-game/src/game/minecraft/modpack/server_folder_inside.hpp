// Folders below a server folder for files a modpack names: links are followed only while
// they stay inside the server folder, so nothing a pack writes or deletes lands elsewhere.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "supervisor/unique_fd.hpp"

namespace vantrel::game::minecraft_modpack {

struct FolderInsideFailure {
  bool leaves_server_folder = false;  // a link on the way leads out of it
  int error = 0;                      // else the errno of what failed
};

// The folder `relative` ("/" between plain names) below the server folder, with every link
// resolved; missing folders are made (mode 0777 before the umask) when `create` is set.
// Every folder on the way must lie strictly inside the server folder.
[[nodiscard]] std::expected<std::filesystem::path, FolderInsideFailure> resolve_folder_inside_server(
    const std::filesystem::path& server_folder, std::string_view relative, bool create);

// The same folder, opened.
[[nodiscard]] std::expected<supervisor::unique_fd, FolderInsideFailure> open_folder_inside_server(
    const std::filesystem::path& server_folder, std::string_view relative, bool create);

}  // namespace vantrel::game::minecraft_modpack
