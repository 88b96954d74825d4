// Getting a `java` of one exact major version: the desktop application's own when it
// matches, else one kept in a per-version folder under a shared Java root, downloaded
// there the first time. Processes that ask for the same version at once are serialised
// by a lock file beside the folder, so the build is downloaded once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

// Where a caller's Java may come from.
struct JavaRuntimeRequest {
  // Parent of every version folder, its lock file and the downloaded archives.
  std::filesystem::path root;
  // The desktop application's own `java`, used for runtime requests of its version.
  std::optional<std::filesystem::path> supplied;
};

// "java-N" for a runtime, "java-N-jdk" for a development kit, under the root.
[[nodiscard]] std::filesystem::path java_version_folder(const std::filesystem::path& root, std::uint32_t major,
                                                        bool jdk);

// The path of a `java` that reports `major`, or a message for the user. `progress` gets
// one line when a download starts. Blocks, for minutes while a build downloads.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_java_runtime(
    const JavaRuntimeRequest& request, std::uint32_t major, bool jdk,
    const std::function<void(std::string_view)>& progress, const std::function<bool()>& stop_check);

}  // namespace vantrel::supervisor
