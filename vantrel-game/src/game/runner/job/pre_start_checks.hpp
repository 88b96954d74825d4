// The checks before a server is fetched or started: turning folder arguments into
// absolute paths, finding the game's runtime folder and what is installed in it, and
// placing a descriptor's relative paths inside a base folder without leaving it or
// writing through a link. They keep no state and change nothing on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/template.hpp"
#include "core/json/value.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// This computer's platform key.
inline constexpr std::string_view kHostPlatform = "linux-x64";

// A request's descriptor read and judged for a target platform: refused as
// licence_not_accepted before anything else when the player has not accepted the game's
// terms; descriptor_invalid when it does not read (the reader's detail is not shown) or
// validation finds problems (their sentences joined by spaces); requires_unmet when the
// target is not among the descriptor's hosts, or is another computer's platform whose
// server cannot be downloaded from here. Validation tells its sentences to `author`: a
// request's descriptor is the app's own; the command line's is the user's.
[[nodiscard]] std::expected<core::descriptor::GameDescriptor, RunnerError> check_descriptor_for_host(
    core::json::Value descriptor, bool licence_accepted, std::string_view target,
    core::engine::DescriptorAuthor author = core::engine::DescriptorAuthor::app);

// A folder argument (server folder, runtime root) as an absolute path: as given when it
// begins with "/", else under the current folder. Nothing is normalised or created.
// Refused (spawn_failed) when empty or when the current folder cannot be read.
[[nodiscard]] std::expected<std::filesystem::path, RunnerError> resolve_server_folder(std::string_view folder);

// The game's runtime folder for the platform under the runtime root (for a vendor source,
// the version's folder). A refusal is descriptor_invalid with the reason.
[[nodiscard]] std::expected<std::filesystem::path, RunnerError> runtime_folder_for_platform(
    const core::descriptor::GameDescriptor& descriptor, std::string_view platform,
    const std::filesystem::path& runtime_root, std::optional<std::string_view> version);

// What makes a usable install in `folder`: the server program (unless the game runs on
// the host's Java) and every file a bootstrap install produces, as regular files, and a
// build marker. `missing` names the paths looked for and not found (a missing or blank
// marker last); `build` is the marker's build id when nothing is missing and the map
// holds the platform.
struct InstallCheck {
  std::optional<std::string> build;
  std::vector<std::filesystem::path> missing;
};
[[nodiscard]] InstallCheck check_install(const core::descriptor::Platforms& platforms, std::string_view platform,
                                         const std::filesystem::path& folder);

// The build id of a usable install in `folder` (see check_install); none otherwise.
[[nodiscard]] std::optional<std::string> installed_build(const core::descriptor::Platforms& platforms,
                                                         std::string_view platform,
                                                         const std::filesystem::path& folder);

// `relative` placed inside `base`: "/"-separated names, "." and empty parts skipped. No
// part may climb out (".."), the path may not be absolute, hold ":", "\" or a control
// character (a NUL would cut the name short), or pass
// through a symbolic link that already exists below `base` (the last part included).
// Refusals are descriptor_invalid. `base` itself is taken as it is.
[[nodiscard]] std::expected<std::filesystem::path, RunnerError> check_game_file_path(const std::filesystem::path& base,
                                                                                     std::string_view relative);

}  // namespace vantrel::game::runner
