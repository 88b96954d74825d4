// Finding and checking a Java inside a version folder: where the `java` program lies in
// an unpacked build, making its programs runnable, and asking it which version it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::supervisor {

// How long a `java -version` may take before it counts as no answer.
inline constexpr std::chrono::milliseconds java_probe_limit{10000};

// How much of each of its two streams a `java -version` may leave in memory: a banner is
// a few lines, and a program that prints without end must not take the caller's memory.
inline constexpr std::size_t java_probe_output_limit = 1024 * 1024;

// Whether a probed `java` sees this process's JAVA_TOOL_OPTIONS, _JAVA_OPTIONS and
// JDK_JAVA_OPTIONS, whose "Picked up" notices it would print beside its version.
enum class JavaOptionVariables { inherited, removed };

// What a `java` program prints for "-version": its standard error, then its standard
// output, each decoded as UTF-8 (invalid sequences replaced) and kept to its first
// java_probe_output_limit bytes; the rest is read and let go. Nothing when it cannot be
// started or waited for, or has not ended within `limit`; it is then killed and reaped,
// so it never outlives the call.
[[nodiscard]] std::optional<std::string> java_version_output(const std::filesystem::path& java,
                                                             std::chrono::milliseconds limit,
                                                             JavaOptionVariables variables);

// The major version a `java` program reports for "-version" (java_version_output with the
// environment inherited unchanged), or nothing when it cannot be started, says nothing
// readable or has not ended within `limit` (it is then killed).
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
