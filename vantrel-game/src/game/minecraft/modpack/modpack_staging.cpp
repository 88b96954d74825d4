#include "game/minecraft/modpack/modpack_staging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;

// Copies a file to a new name in another folder, with its permission bits.
std::expected<void, int> copy_staged_file(int from_fd, const std::string& from_name, int to_fd,
                                          const std::string& temporary) {
  supervisor::unique_fd source(::openat(from_fd, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return std::unexpected(errno);
  struct stat status {};
  if (::fstat(source.get(), &status) != 0) return std::unexpected(errno);
  supervisor::unique_fd target(
      ::openat(to_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) return std::unexpected(errno);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    if (!supervisor::write_all(target.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return std::unexpected(errno);
    }
  }
  if (::fchmod(target.get(), status.st_mode & 07777) != 0) return std::unexpected(errno);
  if (::close(target.release()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

ModpackStaging::ModpackStaging(ModpackStaging&& other) noexcept : folder_(std::move(other.folder_)) {
  other.folder_.clear();
}

ModpackStaging::~ModpackStaging() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::expected<ModpackStaging, std::string> ModpackStaging::make(const fs::path& server_folder) {
  const fs::path folder = server_folder / kModpackStagingFolder;
  std::error_code error;
  fs::remove_all(folder, error);
  if (!error && ::mkdir(folder.c_str(), 0700) != 0) error = std::error_code(errno, std::generic_category());
  if (error) {
    return std::unexpected(fmt::format("The modpack cannot be prepared in the server folder: {}",
                                       supervisor::os_error_text(error.value())));
  }
  return ModpackStaging(folder);
}

std::expected<supervisor::unique_fd, int> ModpackStaging::open_part(std::string_view name) const {
  const fs::path part = folder_ / name;
  if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  supervisor::unique_fd opened(::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return std::unexpected(errno);
  return opened;
}

std::expected<void, int> move_staged_file(int from_fd, const std::string& from_name, int to_fd,
                                          const std::string& to_name) {
  struct stat existing {};
  if (::fstatat(to_fd, to_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmodat(from_fd, from_name.c_str(), existing.st_mode & 07777, 0) != 0) return std::unexpected(errno);
  }
  if (::renameat(from_fd, from_name.c_str(), to_fd, to_name.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(errno);

  // The place lies on another filesystem than the staging folder (a folder of the server
  // mounted from elsewhere).
  const std::string temporary = fmt::format(".{}.vantrel-new", to_name);
  (void)::unlinkat(to_fd, temporary.c_str(), 0);
  if (auto copied = copy_staged_file(from_fd, from_name, to_fd, temporary); !copied) {
    (void)::unlinkat(to_fd, temporary.c_str(), 0);
    return copied;
  }
  if (::renameat(to_fd, temporary.c_str(), to_fd, to_name.c_str()) != 0) {
    const int error = errno;
    (void)::unlinkat(to_fd, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  (void)::unlinkat(from_fd, from_name.c_str(), 0);
  return {};
}

}  // namespace vantrel::game::minecraft_modpack
