// Writing a whole small file (a marker, a configuration, a record) in one go, either in
// place or atomically through a temporary beside it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

// Creates the file (mode 0666 before the umask) or empties it, and writes `contents`.
// Something other than a regular file at the name (a named pipe, a device) is refused
// unwritten. A symbolic link at the name is followed, as a user who linked a file of a
// game's on purpose expects (`write_user_file` does the same without a half-written file
// ever showing); a record or marker of the program's own is written with
// `write_file_atomically` instead, which never writes through one. Error: errno, or
// `not_regular_file` (regular_file.hpp beside it).
[[nodiscard]] std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view contents);

// How `write_file_atomically` chooses the mode of the file it leaves.
enum class FileModeRule {
  // A new file gets `mode` (through the umask); a regular file that was there keeps its
  // mode. Anything else at the name (a link, whose target is never looked at) counts as
  // nothing.
  keep_existing,
  // The file ends with exactly `mode` whatever was there (files holding secrets: 0600).
  exactly,
};

struct AtomicWriteOptions {
  FileModeRule rule = FileModeRule::keep_existing;
  mode_t mode = 0666;
  // Flush the file and the folder to disk before and after the rename. A record that only
  // has to outlive this process, not the computer, skips it: a flush can take a busy disk
  // tens or hundreds of milliseconds, and the page cache outlives any process.
  bool durable = true;
};

// The temporary `write_file_atomically` uses for `target`: "." + the target's name + "." +
// the process id + ".tmp", in the target's folder. Scans of a folder skip names that start
// with ".", so a half-written temporary is never mistaken for a record.
[[nodiscard]] std::filesystem::path atomic_temporary_path(const std::filesystem::path& target);

// Writes `contents` to a temporary in the target's folder (created without following a
// link, owner-only until its final mode is set), flushes it to disk, and renames it over
// `target`. A reader sees the old file or the whole new one, never a part; a failure at any
// step removes the temporary and leaves the old file as it was. Error: errno.
[[nodiscard]] std::expected<void, int> write_file_atomically(const std::filesystem::path& target,
                                                             std::string_view contents,
                                                             AtomicWriteOptions options = {});

// The same through a temporary the caller names, for a file whose format fixes it. It must
// lie in the target's folder and be a name only this process writes.
[[nodiscard]] std::expected<void, int> write_file_atomically_through(const std::filesystem::path& target,
                                                                     const std::filesystem::path& temporary,
                                                                     std::string_view contents,
                                                                     AtomicWriteOptions options = {});

// Why an atomic write failed, for callers whose messages name the file that failed.
struct AtomicWriteFailure {
  int error = 0;
  // The temporary was complete and only the rename over the target failed.
  bool renaming = false;
};

// `write_file_atomically_through`, telling a failed rename apart from a failed write.
[[nodiscard]] std::expected<void, AtomicWriteFailure> write_file_atomically_through_detailed(
    const std::filesystem::path& target, const std::filesystem::path& temporary, std::string_view contents,
    AtomicWriteOptions options = {});

// Where a write of a file of the user's at `path` lands: `path` itself, unless a symbolic
// link stands there; then the file the link leads to (through further links, a relative
// one read from the folder of the link that holds it), so that the user's own file is
// replaced and their link stays. Error, a clause that names the file: the link leads to
// something that is not a regular file (a folder, a named pipe, a socket, a device), to a
// file in a folder that does not exist, or round a loop of links. Nothing is written
// then, so a write never waits on a pipe or lands somewhere the link does not name.
[[nodiscard]] std::expected<std::filesystem::path, std::string> user_file_destination(
    const std::filesystem::path& path);

// A file of the user's that the program writes (a server's configuration, its operator
// list): `write_file_atomically` at its `user_file_destination`, keeping that file's mode.
// The program's own records and markers are never written so. Error: the refusal of
// `user_file_destination`, or the system's text.
[[nodiscard]] std::expected<void, std::string> write_user_file(const std::filesystem::path& path,
                                                               std::string_view contents);

// Removes temporaries of `write_file_atomically` left in `folder` by processes that no longer
// run (a kill mid-write): names "." + `target_name` + "." + pid + ".tmp" whose pid is dead.
void remove_stale_atomic_temporaries(const std::filesystem::path& folder, std::string_view target_name);

}  // namespace vantrel::supervisor
