// The file work around a vendor installer's run: the paths a descriptor names inside the
// install, the seed files written before the run, the size of the work folder while the
// installer downloads, and moving what the install keeps into the runtime folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

// The largest seed file, in characters.
inline constexpr std::size_t seed_file_limit = 4096;

// A relative path made only of ordinary names, as a path (inner "." parts and doubled
// separators dropped); none when it is empty, begins with "/" or a "." part, or has a
// ".." part.
[[nodiscard]] std::optional<std::filesystem::path> plain_relative_path(std::string_view text);

// Writes each seed file (path to contents, in ascending order of path) below the work
// folder, replacing what is there.
[[nodiscard]] std::expected<void, std::string> write_seed_files(const std::filesystem::path& work_folder,
                                                                const std::map<std::string, std::string>& seed);

// The total size of the regular files below the folder; links and anything unreadable
// count as 0. Never fails.
[[nodiscard]] std::uint64_t measure_folder_size(const std::filesystem::path& folder);

// Moves everything below `source` into `destination` by renames, replacing what is in
// the way. A link anywhere below fails the move with the link's own name.
[[nodiscard]] std::expected<void, std::string> move_install_tree(const std::filesystem::path& source,
                                                                 const std::filesystem::path& destination);

// "the game's installer left a link ({}), which Vantrel does not install."
[[nodiscard]] std::string installer_link_message(std::string_view name);

}  // namespace vantrel::supervisor
