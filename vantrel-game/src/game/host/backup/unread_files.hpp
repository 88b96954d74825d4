// What restic could not read of a server folder while it backed it up. restic then still
// saves a snapshot, without those files, and exits 3: a snapshot that would pass for the
// whole world, and be what a restore on another computer brings back. Its error lines name
// each file; the refusal names the first, why it could not be read and whose it is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "game/host/backup/world_checks.hpp"

namespace vantrel::game::host_reports {

// restic's exit code for a snapshot saved without some of its files.
inline constexpr int kResticSomeFilesUnread = 3;

struct UnreadFiles {
  std::string first_item;     // as restic named it
  std::string first_message;  // restic's error for it
  std::size_t count = 0;      // files and folders restic named so
};

// Takes one line of `restic backup --json`; true when it was restic's error about a file or
// folder it could not read, which `unread` then counts.
bool note_unread_file(UnreadFiles& unread, std::string_view line);

// The refusal of a backup whose snapshot restic saved without the files in `unread`, in the
// server folder `folder`; `restic_said` is restic's own last word, for when it named none.
[[nodiscard]] BackupRefused unread_files_refusal(const UnreadFiles& unread, const std::filesystem::path& folder,
                                                 std::string_view restic_said);

}  // namespace vantrel::game::host_reports
