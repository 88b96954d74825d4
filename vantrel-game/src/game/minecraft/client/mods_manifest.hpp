// The mods manifest of a client instance (".vantrel-mods.json" beside mods/):
// which jars in mods/ the launcher placed and may remove later, and the older
// versions it substituted for requested mods, valid while the server's mod list
// keeps the digest they were made for.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/mod_file.hpp"

namespace vantrel::game::minecraft_client {

using core::minecraft::ModFile;

inline constexpr std::string_view kModsManifestName = ".vantrel-mods.json";

struct ModsMeta {
  std::vector<std::string> managed;              // file names in mods/ the launcher placed
  std::string resolvedSetHash;                   // digest of the request the substitutions suit
  std::map<std::string, ModFile> substitutions;  // requested url -> the mod that replaces it

  friend bool operator==(const ModsMeta &, const ModsMeta &) = default;
};

// Missing keys read empty; a key given twice (or a substitution without `url`
// or `filename`) fails with the reader's message; a substitution key given
// twice keeps the later.
[[nodiscard]] std::expected<ModsMeta, std::string> read_mods_meta(std::string_view text);

// Pretty-printed, keys in the order managed, resolvedSetHash, substitutions; a
// substitution writes `sha1` only when it has one and `pinned` only when true.
// No final line break.
[[nodiscard]] std::string write_mods_meta_json(const ModsMeta &meta);

// The SHA-1 (lower-case hex) of the requested urls, sorted by bytes and joined
// by "\n".
[[nodiscard]] std::string mod_set_digest(const std::vector<ModFile> &requested);

// The manifest of an instance: none when the file does not exist; an error
// naming the cause when it exists but cannot be read or does not read as a
// manifest, so that nothing is removed on a guess.
[[nodiscard]] std::expected<std::optional<ModsMeta>, std::string> load_mods_manifest(
    const std::filesystem::path &manifest_path);

// Stores `new_file` as the substitute for `requested_url` and makes `managed`
// name it in place of `old_filename`. A manifest that exists but cannot be read
// is left alone; every failure is ignored.
void record_mod_substitution(const std::filesystem::path &instance, const std::string &requested_url,
                             const std::string &old_filename, const ModFile &new_file);

}  // namespace vantrel::game::minecraft_client
