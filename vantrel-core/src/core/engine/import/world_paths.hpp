// The texts of a staged world that name places in a server folder (where each
// file goes, the patterns that show a world is already there, the settings
// files to edit) are built partly from names in what the player picked. These
// tests decide which of them may be used at all, by the text alone and with
// Windows' naming rules, so a world staged here can be placed on any server.
// The small path and size helpers the importers share live here too. Nothing
// here touches the disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/import/staged_world.hpp"

namespace vantrel::core::engine::world_import {

// A relative "/"-separated path whose every part is a plain file name on any
// system: no empty, "." or ".." part, no ":", "\" or control character, no < >
// " * ? |, no part that ends in a space or a dot, no device name (CON,
// com0.txt, ...) as a stem.
[[nodiscard]] bool is_safe_world_path(std::string_view path);

// A presence pattern: a safe world path in which a part may be exactly "*" (any
// one entry).
[[nodiscard]] bool is_safe_present_pattern(std::string_view pattern);

// An INI edit that the INI editor can make without touching other lines: a safe
// file, a section without "]" and a key without ( ) = [ ], neither empty, and
// no control character in section, key or value.
[[nodiscard]] bool is_safe_ini_edit(const IniEdit& edit);

// A JSON edit: a safe file, a dotted key without empty segments, and no control
// character in the key or the value.
[[nodiscard]] bool is_safe_json_edit(const JsonEdit& edit);

// `name` under `prefix` ("{prefix}/{name}"), or `name` alone when the prefix is
// empty.
[[nodiscard]] std::string join_path_text(std::string_view prefix, std::string_view name);

// The text before the last "/"; empty without a "/" or when that "/" is the
// first character.
[[nodiscard]] std::string parent_path_text(std::string_view path);

// The text after the last "/"; the whole text without one.
[[nodiscard]] std::string last_path_part(std::string_view path);

// A size as the player reads it: whole KB (a started one counted, at least 1)
// below 1 MiB, then MB with one decimal.
[[nodiscard]] std::string format_size_text(std::uint64_t bytes);

}  // namespace vantrel::core::engine::world_import
