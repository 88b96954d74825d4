// The places a restore's journal names below a server folder, and how the repair reaches
// them: by the names of a relative path that stays below the folder, through real folders
// only, never by a link out of it. Shared by the journal's reading and the repair.
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "supervisor/restic/restore/folders.hpp"

namespace vantrel::supervisor::restic {

inline std::error_code journal_errno() { return std::error_code(errno, std::system_category()); }

std::filesystem::path journal_place(const std::filesystem::path& server_dir, std::string_view path);

std::optional<struct stat> journal_examine(const std::filesystem::path& path);

// The names of a relative path when it stays below the folder: no "..", not absolute, at
// least one name.
std::optional<std::vector<std::string>> journal_names(std::string_view path);

// A path a restore may have made a unit of: below the folder, written plainly (names
// joined by single slashes), and not itself one of the names a restore gives its copies.
bool journal_unit_path(std::string_view path);

// The folders on the way to a unit are real folders, not links: an undo never reaches
// out of the server folder.
std::expected<void, FolderError> journal_check_folders(const std::filesystem::path& server_dir, std::string_view path);

}  // namespace vantrel::supervisor::restic
