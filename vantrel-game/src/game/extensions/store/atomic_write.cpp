#include "game/extensions/store/atomic_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "supervisor/files/write_file.hpp"

namespace vantrel::game::extensions {

std::filesystem::path sign_in_temporary_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary.replace_extension(std::to_string(::getpid()) + ".tmp");
  return temporary;
}

std::expected<void, int> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(error.value());
  }
  return supervisor::write_file_atomically_through(
      path, sign_in_temporary_path(path), bytes,
      supervisor::AtomicWriteOptions{.rule = supervisor::FileModeRule::exactly, .mode = 0600});
}

}  // namespace vantrel::game::extensions
