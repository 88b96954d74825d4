// `vantrel-game modpack-requires MODPACK CACHE`: which Minecraft version and loader a
// Modrinth modpack needs, printed as one JSON line, so that a server of the right kind can
// be set up before anything is installed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/planner_records.hpp"

namespace vantrel::game::cli {

// {"loader":…,"mcVersion":…,"loaderVersion":…} in this order, compact; "loaderVersion"
// left out when the pack names no loader build.
[[nodiscard]] std::string modpack_requirements_json(const core::minecraft::ModpackLoaderInfo& info);

// The usage, printed for -h or --help among the words; without a final newline.
extern const std::string_view modpack_requires_usage_text;

// The words after the subcommand; words after the second are ignored. A word beginning
// with "-" is an option, and the command has none: it is refused rather than taken as a
// file or folder name.
[[nodiscard]] std::expected<void, std::string> cli_modpack_requires(const std::vector<std::string>& args);

}  // namespace vantrel::game::cli
