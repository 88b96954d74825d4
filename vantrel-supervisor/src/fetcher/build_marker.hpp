// The build marker `.vantrel-build` of an install folder: the build id of what the last
// finished fetch installed there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

inline constexpr std::string_view kBuildMarkerName = ".vantrel-build";

// The marker's text trimmed of white space; none when the marker is missing, unreadable,
// not UTF-8 or blank, so that the folder counts as not installed. Never fails.
[[nodiscard]] std::optional<std::string> read_build_marker(const std::filesystem::path& folder);

}  // namespace vantrel::supervisor
