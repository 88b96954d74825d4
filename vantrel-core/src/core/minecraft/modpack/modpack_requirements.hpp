// Two decisions taken from a modpack before it touches a server folder: which Minecraft
// version and loader it needs, and which of its override paths would decide how the server
// starts (or touch what the server setup owns), so that the pack never places them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/minecraft/planner_records.hpp"

namespace vantrel::core::minecraft {

// From the index's "dependencies": "minecraft" and the first of "neoforge", "forge",
// "quilt-loader" and "fabric-loader" holding a text; "fabric" without a build when none
// does.
[[nodiscard]] std::expected<ModpackLoaderInfo, std::string> modpack_loader_from_dependencies(const json::Value& index);

// True for a path (with "/" or "\" between folders) that is a run script, the licence
// file, the server jar, the JVM arguments file, a jar at the top of the folder, anything
// under versions/ or libraries/, the system's own ".vantrel" files, or that is not a plain
// relative path (a segment of dots and spaces, a ":" anywhere, a short name like
// "SERVER~1.JAR" at the top). Segments are compared after dropping trailing spaces and
// dots and lower-casing, as some file systems would treat them.
[[nodiscard]] bool is_server_launch_file(std::string_view path);

// True for a path whose top name is one of the system's own records of the server folder
// (a name beginning ".vantrel", compared as is_server_launch_file compares it), which
// is_server_launch_file also refuses.
[[nodiscard]] bool is_program_record_path(std::string_view path);

}  // namespace vantrel::core::minecraft
