// Where a Minecraft world lies in a server folder and inside a snapshot of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::backup {

// "worlds", and with a level name also the name and the name followed by "_nether" and
// "_the_end"; sorted by bytes, without repeats.
[[nodiscard]] std::vector<std::string> world_dimension_dirs(const std::optional<std::string>& level_name);

// Where a local folder lies inside a snapshot: backslashes become "/", "C:/x" becomes
// "/C/x", an absolute path stays, anything else gets "/" in front.
[[nodiscard]] std::string backup_include_path(std::string_view path);

// The level name of a "server.properties" text (bytes read as ISO-8859-1, given back as
// UTF-8): the last "level-name" line's value, accepted only as one plain path part.
[[nodiscard]] std::optional<std::string> level_name_from_properties(std::string_view bytes);

}  // namespace vantrel::core::backup
