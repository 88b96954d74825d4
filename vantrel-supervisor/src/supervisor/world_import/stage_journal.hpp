// The journal of an unfinished staging: a file staging makes in the staging folder before
// anything else and holds locked while it writes, naming each thing it makes there as it
// makes it, by path and by what it is on the disk. While it is there without `import.json`
// the stage is not whole: locked, a staging is under way; unlocked, one was stopped (killed,
// or the computer went off) before it could take back what it made, and the journal tells
// the next one what that is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/world_import/file_identity.hpp"

namespace vantrel::supervisor::world_import {

// The journal's name in the staging folder.
inline constexpr std::string_view kStageJournalName = ".vantrel-import-unfinished";

// What a thing staging made is on the disk: its inode, and when it was made, so that
// another thing given the same inode number later (a filesystem may reuse one at once) is
// not taken for it. A filesystem that keeps no time of making gives 0.
struct MadeIdentity {
  FileIdentity file;
  std::int64_t born_sec = 0;
  std::uint32_t born_nsec = 0;
  friend bool operator==(const MadeIdentity&, const MadeIdentity&) = default;
};

// What is at `name` in the folder `folder_fd` (a link itself, never followed; `name` empty:
// the open file `folder_fd` itself), whether it is a folder, and the mount it lies in (0
// when the system does not tell). Error: errno.
struct FoundThing {
  MadeIdentity identity;
  bool folder = false;
  std::uint64_t mount = 0;
};
[[nodiscard]] std::expected<FoundThing, int> thing_at(int folder_fd, const char* name);

// One thing a staging made: its path from the staging folder ("files/a/b"), whether it is
// a folder, and what it is.
struct JournalEntry {
  std::string path;
  bool folder = false;
  MadeIdentity identity;
};

// The journal's first line, and the line of one entry.
[[nodiscard]] std::string_view journal_header();
[[nodiscard]] std::string journal_line(const JournalEntry& entry);

// The entries of the journal open as `fd`, read from its start, each on the device
// `device`; a line cut short (the computer went off as it was written) is passed over.
// Error: the journal does not begin as one (another file of that name, say), or names more
// than a staging can make.
[[nodiscard]] std::expected<std::vector<JournalEntry>, int> read_stage_journal(int fd, dev_t device);

// Whether the staging folder open as `folder_fd` holds a journal, and whether a staging is
// writing it now.
enum class UnfinishedStage : std::uint8_t { none, under_way, stopped };
[[nodiscard]] UnfinishedStage unfinished_stage(int folder_fd);

}  // namespace vantrel::supervisor::world_import
