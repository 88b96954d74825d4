// Where a library lives under a libraries folder, from its Maven coordinate.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

// "group:artifact:version[:classifier][@extension]" to
// "group/with/slashes/artifact/version/artifact-version[-classifier].extension" ("jar" when
// no extension is named). Missing parts are empty texts; parts after the fourth are
// ignored. Never fails, and never checks that the path stays inside a folder.
[[nodiscard]] std::string library_artifact_path(std::string_view name);

}  // namespace vantrel::core::minecraft
