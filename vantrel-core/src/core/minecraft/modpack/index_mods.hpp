// The mods a modpack's index lists for its "mods/" folder, as the modpack planner takes
// them: each with its path, its digests, the first download address this system accepts
// and, for files on Modrinth's file host, its project.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/minecraft/planner_records.hpp"

namespace vantrel::core::minecraft {

struct IndexMods {
  std::vector<PackFile> files;  // in index order; `path` with "/" between folders
  // By file name (the text after the last "/"); a later entry of a name replaces an earlier.
  std::map<std::string, std::string> sha1_by_file;
  std::map<std::string, std::string> sha512_by_file;

  friend bool operator==(const IndexMods&, const IndexMods&) = default;
};

// Reads the index's "files" (none when it is missing or not a list). A file gets a download
// address only when the index publishes a digest to check it against, its SHA-1 or else its
// SHA-512, and the address passes `download_host_allowed`. Resource packs, shaders and
// everything else outside "mods/" are left out.
[[nodiscard]] IndexMods collect_index_mods(const json::Value& index, bool local_file);

// The file name of a pack path: the text after its last "/".
[[nodiscard]] std::string pack_file_name(std::string_view path);

}  // namespace vantrel::core::minecraft
