// Where libraries live: the relative path of a Maven coordinate, the joining of a folder
// and a relative path with this platform's separator, and a library's identity across
// versions. None of these fails: malformed names give paths with empty segments.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

// "group:artifact:version[:classifier][@extension]" to
// "group/path/artifact/version/artifact-version[-classifier].extension" ("jar" by
// default). The extension follows the last "@"; parts after the fourth are ignored; a
// missing part is empty ("foo" gives "foo///-.jar").
[[nodiscard]] std::string library_artifact_path(std::string_view name);

// The folder, without its trailing separators, and the relative path, each "/" and "\"
// in it turned into the platform's separator ("\" when the classpath separator is ";",
// else "/"). The relative path is not checked: ".." segments stay.
[[nodiscard]] std::string join_platform_path(std::string_view folder, std::string_view relative,
                                             std::string_view classpath_separator);

// Group and artifact ("net.fabricmc:fabric-loader"); a name without ":" is its own key.
[[nodiscard]] std::string library_key(std::string_view name);

}  // namespace vantrel::core::minecraft
