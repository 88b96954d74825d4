// What a mod jar says about itself: its id, whether it belongs to the game client only, and
// which other mods it requires. Fabric and Quilt metadata is JSON and read as such; Forge
// and NeoForge metadata is TOML, searched for the few keys needed, so TOML that is not
// understood never makes a jar unreadable. Nothing here fails: what cannot be read gives
// the default (no id, undetermined side, no dependencies).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

struct zip;

namespace vantrel::core::minecraft {

enum class ModSide : std::uint8_t {
  client,         // belongs to the game client only
  server_or_any,  // runs on a server, alone or on both sides
  undetermined,   // the metadata does not say
};

struct ModJarInfo {
  std::vector<std::string> dependencies;  // required mods, the game and its loaders left out
  std::optional<std::string> mod_id;
  ModSide side = ModSide::undetermined;

  friend bool operator==(const ModJarInfo&, const ModJarInfo&) = default;
};

// One jar of a scanned mods folder.
struct ScannedModJar {
  std::string file_name;  // as listed
  ModJarInfo info;
  bool listed = false;  // the name is one of the names the scan was given, byte for byte

  friend bool operator==(const ScannedModJar&, const ScannedModJar&) = default;
};

// A metadata entry larger than `kJarMetadataLimit`, by its name in the jar.
struct OversizedJarEntry {
  std::string entry;

  friend bool operator==(const OversizedJarEntry&, const OversizedJarEntry&) = default;
};

// "The {entry} in {jar} is larger than Vantrel can read (1 MB).".
[[nodiscard]] std::string oversized_jar_entry_text(std::string_view jar, const OversizedJarEntry& oversized);

// The entry of exactly that name as text; nothing when it is missing, cannot be read or is
// not valid UTF-8. One that declares or inflates to more than `kJarMetadataLimit` bytes is
// refused.
[[nodiscard]] std::expected<std::optional<std::string>, OversizedJarEntry> read_jar_entry_text(::zip* jar,
                                                                                               const char* name);

// The metadata of a jar held whole in memory: fabric.mod.json, else quilt.mod.json, else
// META-INF/neoforge.mods.toml and META-INF/mods.toml. Refused when one of those it reads is
// past its cap.
[[nodiscard]] std::expected<ModJarInfo, OversizedJarEntry> read_mod_jar_info(std::string_view jar_bytes);

// With a JSON text, only it is read; else the TOML texts, in the order given.
[[nodiscard]] ModJarInfo parse_mod_metadata(const std::optional<std::string>& json_text,
                                            const std::vector<std::string>& toml_texts);

// The double-quoted value of the first occurrence of `key` that is followed by "=" and a
// double quote (white space allowed around the "="); escapes are not interpreted.
[[nodiscard]] std::optional<std::string> toml_quoted_value(std::string_view text, std::string_view key);

// A quilt.mod.json dependency: a string is the id, an object gives its string "id".
[[nodiscard]] std::optional<std::string> dependency_entry_id(const json::Value& value);

}  // namespace vantrel::core::minecraft
