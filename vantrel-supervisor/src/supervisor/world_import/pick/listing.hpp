// The listing of what the player picked, within its limits: a folder walked depth first
// with names in byte order (links counted as what they lead to), a zip's entries, or one
// file with the backup copy beside it; and what the listing left out, named.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/engine/import/importer.hpp"
#include "supervisor/world_import/file_identity.hpp"
#include "supervisor/world_import/pick/pick_source.hpp"
#include "supervisor/world_import/pick/unreadable.hpp"

namespace vantrel::supervisor::world_import {

inline constexpr std::size_t kMostPickedFiles = 100000;  // files of a folder, entries of a zip
inline constexpr int kDeepestPickedFolder = 16;          // folder levels below the pick

// Limits of the links followed in a folder pick: a link can lead anywhere, to a tree far
// larger than a world or back into itself, so the folders listed below links are counted.
inline constexpr std::size_t kMostFoldersBelowLinks = 100000;
// Every name a folder pick's listing reads costs a look at the disk and a place in memory
// while the folders below it are listed, whatever it names and however often links lead
// back to it: the whole listing reads at most this many (a world of the most files there
// may be, in folders of its own, and as much again beside it).
inline constexpr std::size_t kMostNamesLookedAt = 250000;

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
  // As in `PickSource`.
  std::vector<Unreadable> unreadable;
  std::map<std::string, std::size_t> unseen;
};

// Lists the regular files below the open folder `folder_fd` (level `depth` below the pick;
// `link_above` names the link that led to it, empty when none did) into `walk`, depth first
// with names in byte order, under `prefix`. A link counts as what it leads to: the player's
// own files may keep part of a world elsewhere. What is neither a file nor a folder, names
// that are not UTF-8 and folders deeper than 16 levels are left out and counted in
// `walk.left_out`. A folder this user may not open or look into, and what a link leads to
// that they may not, is listed as stand-ins (`walk.unreadable`). The folder's own identity
// ends `walk.ancestors`. A refusal when a folder cannot be opened or looked into for another
// reason, a link leads nowhere readable or back into a folder that holds it, a folder holds
// the staging folder, or there are too many files, folders or names.
[[nodiscard]] std::optional<core::engine::world_import::ImportRefusal> world_import_walk(
    int folder_fd, std::string_view prefix, int depth, std::string_view link_above, FolderWalk& walk);

// Lists what the player picked at `source`: a folder (refused when it holds one of
// `stage_folders`, the folders the staging folder lies in), a zip, or one file with its
// backup copy.
[[nodiscard]] std::expected<ListedPick, core::engine::world_import::ImportRefusal> list_pick(
    std::string_view source, const std::vector<FileIdentity>& stage_folders);

// A refusal that finds no world in a pick that left something out says what: it may have
// been the world.
[[nodiscard]] core::engine::world_import::ImportRefusal with_left_out_told(
    const PickSource& source, core::engine::world_import::ImportRefusal refusal);

// A picked path as the shell the player runs a command in finds it, wherever that is.
[[nodiscard]] std::filesystem::path absolute_path(std::string_view source);

// `path` below the picked folder at `picked`.
[[nodiscard]] std::filesystem::path below(const std::filesystem::path& picked, std::string_view path);

// The last part of a path as the player wrote it, trailing slashes aside.
[[nodiscard]] std::string_view last_component(std::string_view path);

}  // namespace vantrel::supervisor::world_import
