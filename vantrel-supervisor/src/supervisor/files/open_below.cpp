#include "supervisor/files/open_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::supervisor {

std::vector<std::string> path_names(std::string_view relative) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(start, slash - start);
    if (!part.empty() && part != ".") names.emplace_back(part);
    start = slash + 1;
  }
  return names;
}

std::expected<unique_fd, int> open_folder_below(int base_fd, std::span<const std::string> names, bool create) {
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  unique_fd folder(::openat(base_fd, ".", kFolderFlags));
  if (!folder) return std::unexpected(errno);
  for (const std::string& name : names) {
    unique_fd next(::openat(folder.get(), name.c_str(), kFolderFlags));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      next.reset(::openat(folder.get(), name.c_str(), kFolderFlags));
    }
    if (!next) return std::unexpected(errno);
    folder = std::move(next);
  }
  return folder;
}

std::expected<unique_fd, int> open_file_below(int base_fd, std::span<const std::string> names, int flags, mode_t mode,
                                              bool create_folders) {
  if (names.empty()) return std::unexpected(EINVAL);
  auto folder = open_folder_below(base_fd, names.first(names.size() - 1), create_folders);
  if (!folder) return std::unexpected(folder.error());
  unique_fd file(::openat(folder->get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return std::unexpected(errno);
  return file;
}

}  // namespace vantrel::supervisor
