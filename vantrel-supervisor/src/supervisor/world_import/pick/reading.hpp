// Reading the files of what the player picked, as they were listed: the first bytes the
// importer asks for, and the file a copy takes. A file is opened without following a link
// below the picked folder unless it was listed through one, and read only while it is the
// file that was listed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/import/importer.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/pick/pick_source.hpp"
#include "supervisor/world_import/pick/unreadable.hpp"

namespace vantrel::supervisor::world_import {

// Where an entry of the pick lies on the disk, and how it is named to the player: by its
// path in a picked folder; a picked file by nothing (it is what was picked) but its backup
// copy by its name.
struct EntryName {
  std::filesystem::path on_disk;
  std::string shown;
};
[[nodiscard]] EntryName entry_name(const PickSource& source, const std::string& entry_path);

// The folders of a folder pick on the way down to the file opened last, each opened without
// following a link and held, so that the files a copy takes one folder after another open
// each folder once.
class PickFolderWay {
 public:
  // The file reached from `picked_fd` through `names` (the last one the file's), opened
  // with `flags` plus O_NOFOLLOW and O_CLOEXEC. Error: errno.
  [[nodiscard]] std::expected<unique_fd, int> open_file(int picked_fd, const std::vector<std::string>& names,
                                                        int flags);

 private:
  std::vector<std::string> names_;  // of the folders held, from the picked folder down
  std::vector<unique_fd> folders_;  // folders_[i] is the folder names_[0..i] lead to
};

// Opens the file of a folder or single-file pick that holds the entry `entry_path` (a
// folder pick's files below `picked_fd`), a regular file only. The error is errno.
[[nodiscard]] std::expected<unique_fd, int> open_pick_file(const PickSource& source, int picked_fd,
                                                           const std::string& entry_path);
// As above, reaching a folder pick's file through the folders `way` holds.
[[nodiscard]] std::expected<unique_fd, int> open_pick_file(const PickSource& source, int picked_fd,
                                                           const std::string& entry_path, PickFolderWay& way);

// Of the entries `paths` of a folder or single-file pick, those this user may not open,
// stand-ins aside.
[[nodiscard]] std::vector<Unreadable> unopenable_entries(const PickSource& source, int picked_fd,
                                                         std::span<const std::string> paths);

// The refusal that names `items` of the pick, each once in byte order of their paths, with
// the one command that lets this user read what the import needs of them.
[[nodiscard]] core::engine::world_import::ImportRefusal unreadable_pick_refusal(std::vector<Unreadable> items);

// Reads the importer's file requests of one round into `pick.contents`, each path once. The
// archive of a zip pick is opened once for the round rather than once per file. What this
// user may not read (or stands in for what they may not look into) is added to
// `unreadable` and shown the importer as no bytes, so that it can go on to say what else
// the world needs. A refusal when a file cannot be read for another reason.
[[nodiscard]] std::optional<core::engine::world_import::ImportRefusal> serve_file_requests(
    const PickSource& source, int picked_fd, const std::vector<core::engine::world_import::FileRequest>& requests,
    core::engine::world_import::WorldPick& pick, std::vector<Unreadable>& unreadable);

}  // namespace vantrel::supervisor::world_import
