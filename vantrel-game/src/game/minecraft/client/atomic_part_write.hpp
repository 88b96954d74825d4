// Replacing a whole file of the client launcher (a version file, a native library, the
// player's settings, the mods manifest) so that a reader sees the old file or the new one,
// never a part of it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::game::minecraft_client {

// The temporary of one write: ".{name}.{pid}.{n}.part" beside the target, n counting the
// writes of this process, so no two writes share one and no sibling file is touched.
[[nodiscard]] std::filesystem::path atomic_part_temporary(const std::filesystem::path& path);

// Writes `bytes` to a fresh temporary (created exclusively) and renames it over `path`. On
// any failure the temporary is removed and the old file stays; the message is "{}: {}" with
// the temporary and the system error for a failed write, the path for a failed rename.
[[nodiscard]] std::expected<void, std::string> write_file_atomic_part(const std::filesystem::path& path,
                                                                      std::string_view bytes);

}  // namespace vantrel::game::minecraft_client
