// Where a game that does not keep a Minecraft world folder keeps its world: its
// descriptor's save paths. The host backs worlds up and restores them without ever seeing
// a descriptor, so the runner leaves the paths in the server folder at each start, and the
// record travels with the folder into its backups.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor::restic {

inline constexpr std::string_view save_paths_record_name = ".vantrel-saves.json";

// Writes {"paths":[...]} atomically, or removes the record when there are no paths. The
// file is rewritten only when its text changes. Error: errno.
[[nodiscard]] std::expected<void, int> write_save_paths_record(const std::filesystem::path& server_dir,
                                                               const std::vector<std::string>& paths);

// The record's paths, each as "/"-separated names below the folder ("." and empty parts
// dropped); a path that is absolute, climbs with "..", names nothing or holds a control
// character is left out. Nothing when the record is absent, larger than 1 MiB or not of
// that form.
[[nodiscard]] std::vector<std::string> read_save_paths_record(const std::filesystem::path& folder);

}  // namespace vantrel::supervisor::restic
