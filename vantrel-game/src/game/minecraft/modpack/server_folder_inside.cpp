#include "game/minecraft/modpack/server_folder_inside.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "supervisor/files/open_below.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;

bool strictly_inside_server(const fs::path& folder, const fs::path& server) {
  const auto [server_end, folder_at] = std::mismatch(server.begin(), server.end(), folder.begin(), folder.end());
  return server_end == server.end() && folder_at != folder.end();
}

}  // namespace

std::expected<fs::path, FolderInsideFailure> resolve_folder_inside_server(const fs::path& server_folder,
                                                                          std::string_view relative, bool create) {
  std::error_code error;
  const fs::path server = fs::canonical(server_folder, error);
  if (error) return std::unexpected(FolderInsideFailure{false, error.value()});
  fs::path current = server;
  for (const std::string& name : supervisor::path_names(relative)) {
    const fs::path candidate = current / name;
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) {
      if (errno != ENOENT || !create) return std::unexpected(FolderInsideFailure{false, errno});
      // `current` has no link left in it, so the new folder is made where it is checked.
      if (::mkdir(candidate.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(FolderInsideFailure{false, errno});
      }
    }
    fs::path resolved = fs::canonical(candidate, error);
    if (error) return std::unexpected(FolderInsideFailure{false, error.value()});
    if (!strictly_inside_server(resolved, server)) return std::unexpected(FolderInsideFailure{true, 0});
    current = std::move(resolved);
  }
  return current;
}

std::expected<supervisor::unique_fd, FolderInsideFailure> open_folder_inside_server(const fs::path& server_folder,
                                                                                    std::string_view relative,
                                                                                    bool create) {
  auto resolved = resolve_folder_inside_server(server_folder, relative, create);
  if (!resolved) return std::unexpected(resolved.error());
  supervisor::unique_fd folder(::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(FolderInsideFailure{false, errno});
  return folder;
}

}  // namespace vantrel::game::minecraft_modpack
