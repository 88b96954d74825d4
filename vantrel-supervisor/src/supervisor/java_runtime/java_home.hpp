// Finding and checking a Java inside a version folder: where the `java` program lies in
// an unpacked build, making its programs runnable, and asking it which version it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantrel::supervisor {

// How long a `java -version` may take before it counts as no answer.
inline constexpr std::chrono::milliseconds java_probe_limit{10000};

// The major version a `java` program reports for "-version" (its standard error, then
// its standard output), or nothing when it cannot be started, says nothing readable or
// has not ended within `limit` (it is then killed).
[[nodiscard]] std::optional<std::uint32_t> java_version_probe(const std::filesystem::path& java,
                                                              std::chrono::milliseconds limit = java_probe_limit);

// The `java` of an unpacked build of major version `major`, looked for one level below
// the version folder (Linux layout, macOS layouts, with or without a "zulu-N.jdk" folder),
// or nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_java_home(const std::filesystem::path& version_folder,
                                                                  std::uint32_t major);

// Gives every program of the Java's bin folder, and its lib/jspawnhelper, mode 0755.
// Reports nothing.
void fix_java_modes(const std::filesystem::path& java);

}  // namespace vantrel::supervisor
