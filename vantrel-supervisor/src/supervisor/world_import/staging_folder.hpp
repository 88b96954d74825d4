// The staging folder: opened once, before the pick is looked at, so that the folder checked
// against the pick is the folder written into whatever its path comes to name meanwhile;
// and what one staging writes below it, all of it through that descriptor and taken away
// again when the staging fails; and what a staging that was stopped left there, taken back
// by the next.
#pragma once

#include <sys/types.h>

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
#include "supervisor/world_import/stage_journal.hpp"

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
// while it is what was made there (its inode and its time of making: a number reused for
// another thing is not taken for it).
//
// Before anything else in the staging folder, it makes the journal (stage_journal.hpp),
// held locked, and a private folder beside it; every thing it makes after them is named
// in the journal as it is made. What it takes away it first moves into the private folder
// under a name of its own (which replaces nothing), and removes there only once it is seen
// there to be what was made: a thing of someone else's moved onto the name meanwhile goes
// back to it. The journal goes last, once the stage is whole or all of it taken back.
class StageWrites {
 public:
  explicit StageWrites(const StagingFolder& stage) : stage_(stage) {}

  // Makes the staging folder, as far as it is not there, the journal, the private folder
  // and the `files` folder, new. Error: errno, or kStageChanged.
  [[nodiscard]] std::expected<void, int> open();

  // A new file at `to` below `files`, its folders made as needed. Error: errno, or
  // kStageChanged.
  [[nodiscard]] std::expected<unique_fd, int> create_file(const std::string& to);

  // Writes the record beside the world, without its name yet: an unnamed file, or, where
  // the filesystem makes none, a file of a name of its own. Error: errno, or kStageChanged.
  [[nodiscard]] std::expected<void, int> write_record(std::string_view bytes);

  // Puts what was written so far on the disk, in one flush of the filesystem that holds it:
  // the files and folders made and the record's bytes. Error: errno.
  [[nodiscard]] std::expected<void, int> make_durable();

  // Gives the record written its name `import.json` (never over anything there) and checks
  // that what the name leads to is what was written, which makes the stage whole; then
  // takes away the journal and the private folder. Its bytes are on the disk before the
  // name is, as the world's files are: a computer that goes off before the name is on the
  // disk leaves a stage that is not whole, never a record of files that are not there.
  // Error (the stage not whole): errno, or kStageChanged.
  [[nodiscard]] std::expected<void, int> place_record();

  // Takes away what this staging made, the newest first, each only while it is what was
  // made: a folder or file put in its place meanwhile, or a link, stays, and so does a
  // folder that something else was put into. The journal goes with the rest when all of
  // it is gone, else it stays for the next staging to tell. True when all of it is gone.
  bool roll_back();

  // Takes over the journal `journal` (locked by the caller) of a staging stopped in the
  // staging folder, with its `entries`, so that roll_back takes away what it proves that
  // staging made there.
  void adopt(unique_fd journal, const MadeIdentity& journal_identity, const std::vector<JournalEntry>& entries);

 private:
  // A folder staging writes into: the one found where the staging folder is to be, or one
  // it made.
  struct Folder {
    std::size_t parent = 0;  // in `folders_`; the first folder is its own parent
    std::string name;        // in its parent
    std::string path;        // from the staging folder ("" for it), for the journal
    MadeIdentity identity;
    std::uint64_t mount = 0;  // the mount it lies in, when the system tells
    unique_fd held;           // open while staging writes below it
  };
  // Something this staging made, in the order it was made.
  struct Made {
    std::size_t parent = 0;  // in `folders_`
    std::string name;
    MadeIdentity identity;
    bool folder = false;
    // Named in the journal, made after it: taken away through the private folder.
    bool journaled = false;
  };

  // Makes the folder `name` in the folder `parent` and takes it, or why not (errno).
  [[nodiscard]] std::expected<std::size_t, int> make_folder(std::size_t parent, const std::string& name,
                                                            mode_t mode = 0777);
  // Notes what was just made, in the journal once there is one.
  [[nodiscard]] std::expected<void, int> note_made(Made made, const std::string& path);
  // Writes the journal's lines noted and not yet written.
  [[nodiscard]] std::expected<void, int> write_journal();
  // A descriptor of the folder `index`: the one held, else the folder at its name in its
  // parent while it is still the folder that was made there (held from then on).
  [[nodiscard]] std::expected<int, int> reach(std::size_t index);
  // Closes the descriptors held below `files` but those of `keep`: a world may have more
  // folders than this process may hold descriptors.
  void let_go_but(const std::vector<std::size_t>& keep);
  // The folders below `files` from the top down to `index`.
  [[nodiscard]] std::vector<std::size_t> way_to(std::size_t index) const;
  // Takes away `made` through the private folder; true when it is gone from its name.
  bool take_away(const Made& made);
  // The private folder, reached again, or made anew when it was not made or is not what
  // was made.
  [[nodiscard]] std::expected<int, int> reach_private_folder();
  // Takes away `made` by its name, after a look at what is there (no private folder to
  // move it into first); true when it is gone.
  bool take_away_by_name(const Made& made);
  // The journal's own removal, through the private folder when there is one.
  bool take_away_journal();
  // The private folder's removal, by its name: the one thing a staging removes without
  // moving it aside first, and only ever an empty folder.
  bool take_away_private_folder();
  // Writes `record_bytes_` to a new file in the staging folder `stage_fd`: unnamed when
  // `unnamed` and the filesystem makes such files, else of a name of its own.
  [[nodiscard]] std::expected<void, int> write_record_beside(int stage_fd, bool unnamed);
  // Gives the record written its name in the staging folder `stage_fd`.
  [[nodiscard]] std::expected<void, int> name_record(int stage_fd);

  const StagingFolder& stage_;
  std::vector<Folder> folders_;
  std::vector<Made> made_;
  std::size_t stage_folder_ = 0;        // in `folders_`
  std::size_t files_ = 0;               // in `folders_`
  std::optional<std::size_t> private_;  // in `folders_`
  unique_fd journal_;
  MadeIdentity journal_identity_;
  std::string journal_pending_;    // lines noted, to be written with the next
  std::uint64_t moved_aside_ = 0;  // names given in the private folder so far
  bool unnamed_files_ = false;     // files are made unnamed, and named once journaled
  // The record written and not yet named: its bytes, its file, the name of its own it has
  // where it could not be made unnamed, and what it is.
  std::string record_bytes_;
  unique_fd record_;
  std::optional<std::string> record_temporary_;
  MadeIdentity record_identity_;
  // The folders below `files` by their paths there ("a/b"), and those held open now
  // (mostly the way down to the folder of the last file made).
  std::map<std::string, std::size_t, std::less<>> below_files_;
  std::vector<std::size_t> held_below_;
};

// What the next staging finds of a staging that was stopped in the staging folder, and
// took away of it: nothing of one there (or a staging folder that is not there, or one
// that holds its record), a staging under way, all of it taken back, or the staging folder
// left holding something the journal does not prove the stopped staging made.
enum class StoppedStaging : std::uint8_t { none, under_way, taken_back, left };

// Takes back what a stopped staging made in `stage`, as far as its journal proves it made
// it.
[[nodiscard]] StoppedStaging take_back_stopped_staging(const StagingFolder& stage);

}  // namespace vantrel::supervisor::world_import
