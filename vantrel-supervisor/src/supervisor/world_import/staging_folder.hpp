// The staging folder: opened once, before the pick is looked at, so that the folder checked
// against the pick is the folder written into whatever its path comes to name meanwhile;
// and what one staging writes below it, all of it through that descriptor and taken away
// again when the staging fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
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
// made or taken away through it again. A folder it makes is taken only when what it opens
// at that name is as the folder it made must be (a folder, empty, on the filesystem and
// mount of the folder it was made in): a folder with anything in it, or another mount, put
// there meanwhile (the pick itself, say) is never written into. It is written into only
// through the descriptors staging holds, and a folder it comes back to is taken again only
// while it is what was made there. What was made is remembered by what it is on the disk,
// so that a failure takes away exactly that and nothing put in its place.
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

  // Takes away what this staging made, the newest first, each from the folder it was made
  // in and only while what stands at its name is what was made: a folder or file put in its
  // place meanwhile, or a link, stays, and so does a folder that something else was put
  // into. Failures are passed over.
  void roll_back();

 private:
  // A folder staging writes into: the one found where the staging folder is to be, or one
  // it made.
  struct Folder {
    std::size_t parent = 0;  // in `folders_`; the first folder is its own parent
    std::string name;        // in its parent
    FileIdentity identity;
    std::uint64_t mount = 0;  // the mount it lies in, when the system tells
    unique_fd held;           // open while staging writes below it
  };
  // Something this staging made, in the order it was made.
  struct Made {
    std::size_t parent = 0;  // in `folders_`
    std::string name;
    FileIdentity identity;
    bool folder = false;
  };

  // Makes the folder `name` in the folder `parent` and takes it, or why not (errno).
  [[nodiscard]] std::expected<std::size_t, int> make_folder(std::size_t parent, const std::string& name);
  // A descriptor of the folder `index`: the one held, else the folder at its name in its
  // parent while it is still the folder that was made there (held from then on).
  [[nodiscard]] std::expected<int, int> reach(std::size_t index);
  // Closes the descriptors held below `files` but those of `keep`: a world may have more
  // folders than this process may hold descriptors.
  void let_go_but(const std::vector<std::size_t>& keep);
  // The folders below `files` from the top down to `index`.
  [[nodiscard]] std::vector<std::size_t> way_to(std::size_t index) const;

  const StagingFolder& stage_;
  std::vector<Folder> folders_;
  std::vector<Made> made_;
  std::size_t stage_folder_ = 0;  // in `folders_`
  std::size_t files_ = 0;         // in `folders_`
  // The folders below `files` by their paths there ("a/b"), and those held open now
  // (mostly the way down to the folder of the last file made).
  std::map<std::string, std::size_t, std::less<>> below_files_;
  std::vector<std::size_t> held_below_;
};

}  // namespace vantrel::supervisor::world_import
