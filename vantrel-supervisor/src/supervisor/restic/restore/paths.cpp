#include "supervisor/restic/restore/paths.hpp"

#include <fmt/format.h>

#include "supervisor/files/open_below.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

}  // namespace

fs::path journal_place(const fs::path& server_dir, std::string_view path) {
  fs::path place = server_dir;
  for (const auto& name : path_names(path)) place /= name;
  return place;
}

std::optional<struct stat> journal_examine(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return std::nullopt;
  return seen;
}

std::optional<std::vector<std::string>> journal_names(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  auto names = path_names(path);
  if (names.empty()) return std::nullopt;
  for (const auto& name : names) {
    if (name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  }
  return names;
}

bool journal_unit_path(std::string_view path) {
  const auto names = journal_names(path);
  if (!names) return false;
  std::string plain;
  for (const auto& name : *names) plain += (plain.empty() ? "" : "/") + name;
  if (plain != path) return false;
  return !path.ends_with(restoring_suffix) && !path.ends_with(replaced_suffix);
}

std::expected<void, FolderError> journal_check_folders(const fs::path& server_dir, std::string_view path) {
  fs::path folder = server_dir;
  const auto names = path_names(path);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    folder /= names[i];
    struct stat seen {};
    if (::lstat(folder.c_str(), &seen) != 0) {
      if (errno == ENOENT) return {};  // nothing below it was made
      return std::unexpected(folder_error(journal_errno(), fmt::format("cannot examine {}", folder_path_text(folder))));
    }
    if (!S_ISDIR(seen.st_mode)) {
      return std::unexpected(folder_error(std::make_error_code(std::errc::not_a_directory),
                                          fmt::format("{} is no longer a folder", folder_path_text(folder))));
    }
  }
  return {};
}

}  // namespace vantrel::supervisor::restic
