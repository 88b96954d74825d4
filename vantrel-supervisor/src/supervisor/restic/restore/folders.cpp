#include "supervisor/restic/restore/folders.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/backup/world_folders.hpp"
#include "core/unicode.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/restic/save_paths_record.hpp"

namespace vantrel::supervisor::restic {

namespace fs = std::filesystem;

std::string folder_path_text(const fs::path& path) { return core::unicode::to_valid_utf8(path.native()); }

FolderError folder_error(std::error_code code, std::string_view what) {
  return FolderError{code, fmt::format("{}: {}", what, code.message()), {}};
}

std::optional<std::string> world_name_from_properties(const fs::path& folder) {
  // Far more than any server's settings take; a larger file is not read into memory.
  constexpr std::uint64_t kLargestProperties = 1024 * 1024;
  auto bytes = read_file_within((folder / "server.properties").string(), kLargestProperties);
  if (!bytes) return std::string("world");
  return core::backup::level_name_from_properties(*bytes);
}

std::vector<std::string> server_world_paths(const fs::path& folder) {
  std::vector<std::string> paths = core::backup::world_dimension_dirs(world_name_from_properties(folder));
  for (std::string& path : read_save_paths_record(folder)) paths.push_back(std::move(path));
  return paths;
}

std::expected<void, FolderError> put_back_replaced_world(const fs::path& server_dir, std::string_view name) {
  const fs::path live = server_dir / name;
  const fs::path replaced = server_dir / (std::string(name) + std::string(replaced_suffix));
  struct stat seen {};
  if (::lstat(live.c_str(), &seen) == 0) return {};
  if (::lstat(replaced.c_str(), &seen) != 0) return {};
  if (::rename(replaced.c_str(), live.c_str()) != 0) {
    return std::unexpected(
        folder_error(std::error_code(errno, std::system_category()),
                     fmt::format("cannot move {} back to {}", folder_path_text(replaced), folder_path_text(live))));
  }
  return {};
}

std::expected<void, FolderError> restore_remove_tree(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(folder_error(std::error_code(errno, std::system_category()),
                                        fmt::format("cannot examine {}", folder_path_text(path))));
  }
  if (S_ISDIR(seen.st_mode)) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) return std::unexpected(folder_error(error, fmt::format("cannot remove {}", folder_path_text(path))));
    return {};
  }
  if (::unlink(path.c_str()) == 0) return {};
  const int unlink_error = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  return std::unexpected(folder_error(std::error_code(unlink_error, std::system_category()),
                                      fmt::format("cannot remove {}", folder_path_text(path))));
}

fs::path restore_scratch_folder(const fs::path& server_dir) {
  fs::path folder = server_dir;
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  const fs::path last = folder.has_relative_path() ? folder.filename() : fs::path();
  std::string name;
  if (last != "." && last != "..") name = core::unicode::to_valid_utf8(last.native());
  return folder.parent_path() / ("." + name + ".restoring");
}

std::string scratch_folder_error(const std::error_code& error) {
  return "The restore's scratch folder cannot be made: " + error.message();
}

}  // namespace vantrel::supervisor::restic
