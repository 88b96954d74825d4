// Relative paths that outside input names (a setting's file, a modpack's override files)
// made safe to join to a folder: they can never climb out of it or name a drive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

// The parts between "/" without empty and "." ones, joined again with "/"; nothing when a
// part is "..", holds ":" or NUL, or no part is left. A leading "/" makes no absolute
// path, and "\" is an ordinary character of a part.
[[nodiscard]] std::optional<std::string> split_path_segments(std::string_view text);

}  // namespace vantrel::core::minecraft
