// Where the bytes of what the player picked come from, decided once when it is listed: a
// folder, a zip or one file, with what is needed to read each entry again as it was listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/import/importer.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/file_identity.hpp"
#include "supervisor/world_import/pick/unreadable.hpp"

namespace vantrel::supervisor::world_import {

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
  // Folder and single file: what the listing could not look into for want of permission,
  // and the stand-in entries it lists in its place, each by its path with the thing it
  // stands for (in `unreadable`). A stand-in is never opened.
  std::vector<Unreadable> unreadable;
  std::map<std::string, std::size_t> unseen;
  // Sentences naming what the listing left out (the links of a zip, what a folder holds
  // that is neither a file nor a folder, ...): told with the staged world, or after a
  // refusal that finds no world in what was left.
  std::vector<std::string> left_out;
};

// A pick as listed: where it is read from, and what the importer is shown.
struct ListedPick {
  PickSource source;
  core::engine::world_import::WorldPick pick;
  unique_fd folder;  // a folder pick: the folder that was listed, which is read from
};

}  // namespace vantrel::supervisor::world_import
