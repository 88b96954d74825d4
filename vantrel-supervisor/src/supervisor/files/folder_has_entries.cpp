#include "supervisor/files/folder_has_entries.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

std::expected<bool, int> folder_has_entries(int folder_fd) {
  unique_fd listing_fd(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listing_fd ? ::fdopendir(listing_fd.get()) : nullptr;
  if (listing == nullptr) return std::unexpected(errno);
  (void)listing_fd.release();  // closing the listing closes it
  bool any = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(listing);
  return any;
}

}  // namespace vantrel::supervisor
