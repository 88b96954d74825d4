// World staging: turns what the player picked (a folder, a zip, or one file) into a
// staging folder a new server can start from. It lists the pick, lets the game's importer
// look at it, checks the importer's plan, copies the world into `files/` and writes
// `import.json`. The pick is only read; everything written lies in the staging folder, and
// a staging that fails after it began writing leaves that folder as it found it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/import/import_event.hpp"
#include "core/engine/import/importer.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor::world_import {

// Limits of one staging.
inline constexpr std::uint64_t kLargestWorldBytes = 4294967296;  // exactly 4 GiB still stages
inline constexpr std::size_t kMostPickedFiles = 100000;          // files of a folder, entries of a zip
inline constexpr int kDeepestPickedFolder = 16;                  // folder levels below the pick
inline constexpr int kMostImporterCalls = 4;
inline constexpr std::size_t kPickCopyChunk = 256 * 1024;
inline constexpr std::uint64_t kProgressStep = 8 * 1024 * 1024;

// Limits of the links followed in a folder pick: a link can lead anywhere, to a tree far
// larger than a world or back into itself, so the folders listed below links are counted.
inline constexpr std::size_t kMostFoldersBelowLinks = 100000;
// Every name a folder pick's listing reads costs a look at the disk and a place in memory
// while the folders below it are listed, whatever it names and however often links lead
// back to it: the whole listing reads at most this many (a world of the most files there
// may be, in folders of its own, and as much again beside it).
inline constexpr std::size_t kMostNamesLookedAt = 250000;

// Which file a path led to when it was listed.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One kind of thing a pick leaves out: how many, and the first of them (its path in the pick
// and, for what is neither a file nor a folder, what it is). Links can lead to one thing by
// many paths; it is counted once, by `key` (what it is on the disk).
struct LeftOut {
  std::string first;
  std::string first_what;
  std::unordered_set<std::string> keys;  // one for each thing left out

  void add(std::string_view path, std::string_view what, std::string key);
  [[nodiscard]] std::size_t count() const { return keys.size(); }
};

// What a pick leaves out, by kind, so that staging can say so rather than stage a world
// without a word about a part it did not take.
struct LeftOutOfPick {
  LeftOut special;     // named pipes, sockets and devices, or links to them
  LeftOut too_deep;    // folders more than 16 levels below the pick
  LeftOut not_utf8;    // names that are not UTF-8 (shown made valid)
  LeftOut unlookable;  // entries whose status could not be read; `first_what` says why
};

// The sentences that name what was left out, a kind at a time in the order above.
[[nodiscard]] std::vector<std::string> left_out_notes(const LeftOutOfPick& left_out);

// Where the pick's bytes come from, decided once.
struct PickSource {
  enum class Kind : std::uint8_t { folder, zip, single_file };
  Kind kind = Kind::single_file;
  std::string path;  // as the player gave it
  // Folder only: the file each entry reached through a link led to when it was listed. Such
  // an entry is read through its links only while it still leads to that file; every other
  // entry is read without following any link.
  std::map<std::string, FileIdentity> linked;
  // Zip only: each normalised entry name and the entry's index in the archive, and the
  // file the archive was when it was listed (read again only while it is that file).
  std::map<std::string, std::uint64_t> zip_names;
  std::optional<FileIdentity> zip_identity;
  // Single file only: the backup copy a game keeps beside the file (its name followed by
  // ".bak"), listed as a second entry under that name when it is a file or leads to one,
  // and the file it was when it was listed.
  std::optional<std::string> backup_path;
  FileIdentity backup_identity;
  // Sentences naming what the listing left out (the links of a zip, what a folder holds
  // that is neither a file nor a folder, ...): told with the staged world, or after a
  // refusal that finds no world in what was left.
  std::vector<std::string> left_out;
};

// The listing of a folder pick while it is made.
struct FolderWalk {
  std::vector<core::engine::world_import::PickEntry> entries;
  std::map<std::string, FileIdentity> linked;  // as in `PickSource`
  std::vector<FileIdentity> ancestors;         // the folders from the pick down to the one listed
  std::size_t folders_below_links_left = kMostFoldersBelowLinks;
  std::size_t names_left = kMostNamesLookedAt;
  // The picked folder as a path, to name in the command that lets the player read a folder
  // of it that cannot be read.
  std::filesystem::path picked;
  // The folders the staging folder lies in (or is): a walk that meets one is refused, since
  // staging would write into what it reads.
  std::vector<FileIdentity> stage_folders;
  LeftOutOfPick left_out;
};

// The staging folder, opened once before the pick is looked at: the folder checked against
// the pick is the folder written into, whatever its path comes to name meanwhile.
struct StagingFolder {
  // The staging folder, or the nearest folder above it that is there (links followed as
  // making it follows them); none when that could not be opened (`open_error` says why).
  unique_fd nearest;
  int open_error = 0;
  // The names below `nearest` that staging makes, the staging folder's own last; none when
  // the staging folder is there.
  std::vector<std::string> to_make;
  // `nearest` and every folder above it: staging writes inside each of them.
  std::vector<FileIdentity> holding;
};

// Opens the staging folder `stage` as far as it is there, name by name from the root (or
// the current folder), and the folders above it.
[[nodiscard]] StagingFolder open_staging_folder(const std::filesystem::path& stage);

// Whether the staging folder holds anything (an absent one holds nothing), or the error
// (errno) of one that could not be reached or listed, which could hold the player's files.
[[nodiscard]] std::expected<bool, int> staging_folder_has_entries(const StagingFolder& stage);

// The refusal of a staging folder that is what was picked at `source` (a folder), or lies
// inside it, whether it is empty or not; none otherwise.
[[nodiscard]] std::optional<core::engine::world_import::ImportRefusal> staging_folder_in_pick(
    std::string_view source, const StagingFolder& stage);

// How staging ends: the importer's plan carried out, the worlds to choose from, or why not.
using StagingResult =
    std::variant<core::engine::world_import::StagePlan, std::vector<core::engine::world_import::ImportCandidate>,
                 core::engine::world_import::ImportRefusal>;

// Stages the world the player picked at `source` (relative to the current folder when not
// absolute; a picked file brings its backup copy beside it along) into `stage`, an
// absolute folder that is empty or absent, through the importer of `descriptor`'s game.
// A `stage` inside what was picked, or inside a folder that a link in it leads to, is
// refused before anything is written. Everything is written, and a failed staging taken
// away again, below the folder that was checked, never through its path again; a copy
// the world is whole without that cannot be read is left out. What the pick left out is
// named after the importer's own warnings, or after a refusal that finds no world.
// Progress events go to `emit` while the world is copied.
[[nodiscard]] StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                                        StagingFolder stage, const core::engine::world_import::ImportOptions& options,
                                        const core::engine::world_import::EmitImportEvent& emit,
                                        std::span<const core::engine::world_import::WorldImporter> importers =
                                            core::engine::world_import::world_importers());
// The same with the staging folder opened here.
[[nodiscard]] StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                                        const std::filesystem::path& stage,
                                        const core::engine::world_import::ImportOptions& options,
                                        const core::engine::world_import::EmitImportEvent& emit,
                                        std::span<const core::engine::world_import::WorldImporter> importers =
                                            core::engine::world_import::world_importers());

// Lists the regular files below the open folder `folder_fd` (level `depth` below the pick;
// `link_above` names the link that led to it, empty when none did) into `walk`, depth first
// with names in byte order, under `prefix`. A link counts as what it leads to: the player's
// own files may keep part of a world elsewhere. What is neither a file nor a folder, names
// that are not UTF-8 and folders deeper than 16 levels are left out and counted in
// `walk.left_out`. The folder's own identity ends `walk.ancestors`. A refusal when a folder
// cannot be opened or looked into (named when it is a matter of permission), a link leads
// nowhere readable or back into a folder that holds it, a folder holds the staging folder,
// or there are too many files, folders or names.
[[nodiscard]] std::optional<core::engine::world_import::ImportRefusal> world_import_walk(
    int folder_fd, std::string_view prefix, int depth, std::string_view link_above, FolderWalk& walk);

// The refusals staging words itself.
[[nodiscard]] core::engine::world_import::ImportRefusal too_many_files_error();
[[nodiscard]] core::engine::world_import::ImportRefusal unsafe_zip_name_error();
[[nodiscard]] core::engine::world_import::ImportRefusal file_and_folder_zip_error();
[[nodiscard]] core::engine::world_import::ImportRefusal unsafe_world_file_error();
[[nodiscard]] core::engine::world_import::ImportRefusal unreadable_link_error(std::string_view link, int error);
[[nodiscard]] core::engine::world_import::ImportRefusal link_loop_error(std::string_view link);
// The staging folder lies in what was picked (`link` empty) or in a folder that the link
// `link` in it leads to.
[[nodiscard]] core::engine::world_import::ImportRefusal stage_inside_pick_error(std::string_view link);
// The listing of a folder pick read more names than it may.
[[nodiscard]] core::engine::world_import::ImportRefusal too_many_names_error();
// What the player picked (`shown` empty), or the entry `shown` of it, at `on_disk`, could
// not be opened or read with `error`: a matter of permission is named with the command
// that lets this user read it; anything else is the read message.
[[nodiscard]] core::engine::world_import::ImportRefusal unreadable_error(const std::filesystem::path& on_disk,
                                                                         std::string_view shown, int error);
// The note that a zip's links were left out: how many, and the first of them.
[[nodiscard]] std::string zip_links_left_out_note(std::size_t count, std::string_view first);

// Counts shared by the copies of one staging and reported as progress.
struct CopyProgress {
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::uint64_t since_report = 0;  // bytes of the current file since its last report
  const core::engine::world_import::EmitImportEvent* emit = nullptr;
};

// Why one copy failed: the source could not be read, it grew past its allowance, or the
// target could not be written.
enum class CopyFailure : std::uint8_t { read, too_large, write };

// Copies what `read_chunk` gives (bytes read into the buffer, 0 at the end, -1 on a read
// failure) to `target_fd` through `buffer`, failing once the file's bytes pass `allowance`.
// A progress event follows every 8 MiB of the file.
[[nodiscard]] std::expected<void, CopyFailure> copy_picked_file(
    const std::function<ssize_t(std::span<char>)>& read_chunk, int target_fd, std::uint64_t allowance,
    std::span<char> buffer, CopyProgress& progress);

// Copies the regular file `source_fd` to the new, empty file `target_fd` as
// `copy_picked_file` does, but only its runs of data: a hole (the unwritten part of a
// sparse file) stays a hole, taking no room on the disk, and counts as copied. The bytes
// move inside the kernel where the two filesystems allow it, else through `buffer`.
[[nodiscard]] std::expected<void, CopyFailure> copy_picked_file_keeping_holes(int source_fd, int target_fd,
                                                                              std::uint64_t allowance,
                                                                              std::span<char> buffer,
                                                                              CopyProgress& progress);

}  // namespace vantrel::supervisor::world_import
