// Rules that decide whether a path named in a game descriptor is acceptable, and how
// two such paths relate. Paths are judged as text; nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::engine {

// A relative path that is a valid file name on every platform a descriptor may name:
// no empty, "." or ".." parts, no reserved characters or control characters, no part
// ending in a space or dot, and no Windows device name (CON, com1.log, ...) as a stem.
[[nodiscard]] bool is_safe_relative_path(std::string_view path);

// Whether Windows opens a device instead of a file for this path part, whatever its
// extension: its stem (the text before the first ".", ASCII letters in any case) is CON,
// PRN, AUX or NUL, or COM or LPT followed by one digit from `lowest_port` to 9.
[[nodiscard]] bool is_device_name_part(std::string_view part, char lowest_port = '1');

// Adds at most one sentence to `problems` when `path` holds a control character (NUL
// included), is absolute, has a drive letter or climbs out with "..". `subject` names the
// path at the start of the sentence. The empty path adds nothing.
void check_server_path(std::string_view path, std::string_view subject, std::vector<std::string>& problems);

// An archive entry's name that stays inside the folder it is unpacked into: no NUL, no
// root ("/" or a backslash), no drive ("C:"), and no ".." that climbs above the name's own top
// (each other component goes one level down; "." and empty components stay level).
[[nodiscard]] bool is_enclosed_entry_name(std::string_view name);

// Equal after full Unicode lower-casing, or one is the other followed by "/".
[[nodiscard]] bool paths_overlap(std::string_view a, std::string_view b);

// For each path of the list, whether it overlaps (paths_overlap) a path before it in the
// list. Each path is lower-cased once and the paths are sorted, so a long list costs
// O(n log n) comparisons rather than one test per pair.
[[nodiscard]] std::vector<bool> overlaps_an_earlier_path(const std::vector<std::string_view>& paths);

// Equal after full Unicode lower-casing, or `inner` is `outer` followed by "/".
[[nodiscard]] bool path_is_within(std::string_view inner, std::string_view outer);

}  // namespace vantrel::core::engine
