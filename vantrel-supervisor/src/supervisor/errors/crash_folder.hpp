// The crash folder: where errors wait as files until the host's report sender turns them
// into reports. The host sets it at start-up ("app-errors" inside the "crashes" folder of
// the host folder); processes that never set it keep no crash files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vantrel::supervisor::errors {

// Makes `base`/app-errors (and missing parents; a failure is left to the writers to
// meet) the crash folder for every later stash, drain and panic file. Returns
// {"dir": path}.
core::json::Value set_app_errors_dir(std::string_view base);

// A copy of the crash folder, or nothing while none is set.
[[nodiscard]] std::optional<std::filesystem::path> app_errors_dir();

// The crash files in `folder`, in listing order: entries whose name is valid UTF-8 and
// begins "panic-" or "stash-". Temporaries of the writers start with "." and are never
// listed. A folder that cannot be listed gives nothing.
[[nodiscard]] std::vector<std::filesystem::path> scan_crash_stash(const std::filesystem::path& folder);

// A path as text for the results above, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string crash_path_text(const std::filesystem::path& path);

}  // namespace vantrel::supervisor::errors
