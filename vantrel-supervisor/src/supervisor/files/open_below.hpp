// Opening files and folders below a folder one name at a time without following
// a symbolic link anywhere on the way, for paths built from names that outside
// input chose (an imported world's files). A link planted after a path was
// checked is refused rather than followed out of the folder.
#pragma once

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

// The "/"-separated names of a relative path; empty and "." parts are dropped.
[[nodiscard]] std::vector<std::string> path_names(std::string_view relative);

// The folder reached from `base_fd` through `names`, each opened without
// following a link (a link anywhere gives ELOOP or ENOTDIR). With `create`,
// missing folders are made (mode 0777 before the umask). No names: a new
// descriptor of `base_fd`'s folder. Error: errno.
[[nodiscard]] std::expected<unique_fd, int> open_folder_below(int base_fd, std::span<const std::string> names,
                                                              bool create);

// The file reached from `base_fd` through `names` (the last one the file's),
// opened with `flags` plus O_NOFOLLOW and O_CLOEXEC; `mode` for a file that
// O_CREAT makes. Folders on the way are opened as `open_folder_below` does,
// made when `create_folders`. Error: errno.
[[nodiscard]] std::expected<unique_fd, int> open_file_below(int base_fd, std::span<const std::string> names, int flags,
                                                            mode_t mode = 0, bool create_folders = false);

}  // namespace vantrel::supervisor
