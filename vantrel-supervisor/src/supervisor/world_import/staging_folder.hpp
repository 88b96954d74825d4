// The staging folder: opened once, before the pick is looked at, so that the folder checked
// against the pick is the folder written into whatever its path comes to name meanwhile;
// and what one staging writes below it, all of it through that descriptor and taken away
// again when the staging fails.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/import/importer.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/file_identity.hpp"

namespace vantrel::supervisor::world_import {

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

// What one staging writes, all of it below the staging folder that was opened and checked
// before the pick was looked at: whatever its path comes to lead to meanwhile, nothing is
// made or taken away through it again. What was made is remembered, so that a failure
// takes away exactly that.
class StageWrites {
 public:
  explicit StageWrites(const StagingFolder& stage) : stage_(stage) {}

  // Makes the staging folder, as far as it is not there, and its `files` folder, new.
  [[nodiscard]] bool open();

  // A new file at `to` below `files`, its folders made as needed.
  [[nodiscard]] std::expected<unique_fd, int> create_file(const std::string& to);

  // Writes the record beside `files` under a name of its own and renames it into place, so
  // that it is there whole or not at all.
  [[nodiscard]] bool write_record(std::string_view bytes);

  // Takes away what this staging made, the newest first, each below the folder it was made
  // in: a file or a folder swapped for a link meanwhile is not followed, and a folder that
  // something else was put into stays. Failures are passed over.
  void roll_back();

 private:
  struct Made {
    std::string path;  // below the staging folder
    bool folder = false;
  };
  const StagingFolder& stage_;
  std::size_t made_above_ = 0;  // how many of the staging folder's missing names this staging made
  unique_fd made_stage_;        // the staging folder when this staging made it
  int stage_fd_ = -1;
  unique_fd files_;
  std::vector<Made> made_;  // below the staging folder, in the order they were made
  unique_fd parent_;        // the folder of the last file made, and its path below `files`
  std::string parent_path_;
};

}  // namespace vantrel::supervisor::world_import
