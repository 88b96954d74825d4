// What a backup of a server folder leaves out: what the game, its loader or the host can
// bring back, and the host's own records, never a part of the world.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::game::host_reports {

// A path as restic is given it and a sentence shows it: its text made valid UTF-8.
[[nodiscard]] std::string backup_path_text(const std::filesystem::path& path);

// What a backup leaves out of the folder: a name at its top, or, `anywhere`, a pattern
// restic matches against every name in it.
struct BackupExclusion {
  std::string pattern;
  bool anywhere = false;
};

// The part of `below` (a path below the folder, "/"-separated) that the exclusion leaves
// out, with all it holds: its length; nothing when the exclusion leaves none of it out.
[[nodiscard]] std::optional<std::size_t> exclusion_cover(const BackupExclusion& exclusion, std::string_view below);

// What the game, its loader or the host can bring back, and the host's own records; none
// that is the world or holds a part of it, whatever the world is called ("logs",
// "libraries").
[[nodiscard]] std::vector<BackupExclusion> backup_exclusions(const std::filesystem::path& folder);

// The loader's files that a backup leaves out, by the folder's loader record or its
// Bedrock server, each joined to the folder.
[[nodiscard]] std::vector<std::string> loader_exclusions(const std::string& folder);

}  // namespace vantrel::game::host_reports
