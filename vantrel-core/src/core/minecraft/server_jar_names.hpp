// Checks and paths for the jar files of a server folder that need no look at the folder:
// whether a name may be used as a mod file, and where a library of a loader lies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::minecraft {

// False for "", ".", ".." and names holding NUL, "/", "\" or ":"; so a mod file name can
// never leave the folder it is written to.
[[nodiscard]] bool is_safe_mod_file_name(std::string_view name);

// Appends `root`/libraries/<library_artifact_path(coordinate)> as text, invalid UTF-8
// replaced.
void push_library_path(std::vector<std::string>& entries, const std::filesystem::path& root,
                       std::string_view coordinate);

}  // namespace vantrel::core::minecraft
