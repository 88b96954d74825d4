// The runtimes the desktop application ships (a Java runtime, the tunnel proxy
// and the backup program): telling which are missing or out of date in the
// runtime folder, and installing them from the application's resources so that
// a running program never sees a half-written file: each file is copied beside
// its target and renamed over it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor {

struct RuntimeLocations {
  std::filesystem::path root;                      // the runtime root folder
  std::optional<std::filesystem::path> resources;  // the application's resources folder
};

enum class RuntimeTool { java, wireproxy, restic };

inline constexpr std::array<RuntimeTool, 3> runtime_tools = {RuntimeTool::java, RuntimeTool::wireproxy,
                                                             RuntimeTool::restic};

// The Java major version the application ships.
inline constexpr std::uint32_t shipped_java_major = 25;

// The tool's folder, in the resources and under "runtime" in the root: "java",
// "wireproxy", "restic".
[[nodiscard]] std::string_view runtime_tool_folder(RuntimeTool tool);
// The program inside the tool's folder: "bin/java",
// "vantrel-desktop-server-proxy", "restic".
[[nodiscard]] std::string_view runtime_tool_file(RuntimeTool tool);
// How messages name the tool: "Java runtime", "networking component", "backup
// tool".
[[nodiscard]] std::string_view runtime_tool_label(RuntimeTool tool);
// The install step: "extractJava", "extractWireproxy", "extractRestic".
[[nodiscard]] std::string_view runtime_tool_step(RuntimeTool tool);

inline constexpr std::string_view verify_java_step = "verifyJava";

// root/runtime/<folder>/<program file>.
[[nodiscard]] std::filesystem::path runtime_tool_path(const std::filesystem::path& root, RuntimeTool tool);

// The installed program's status cannot be read.
[[nodiscard]] bool runtime_tool_missing(const std::filesystem::path& root, RuntimeTool tool);

// The tool's resource folder cannot be read, or the installed folder differs
// from it.
[[nodiscard]] bool runtime_tool_outdated(const RuntimeLocations& locations, RuntimeTool tool);

// Every file under `source` has an equal file at the same place under `target`;
// files only in the target are not looked at. Links in the source are compared
// by what they point to.
[[nodiscard]] bool trees_match(const std::filesystem::path& source, const std::filesystem::path& target);

// Same size and same bytes (links followed).
[[nodiscard]] bool files_match(const std::filesystem::path& a, const std::filesystem::path& b);

// The install steps the folder needs, in tool order and followed by
// "verifyJava" when Java is among them; absent when none. With resources, a
// tool needs work when it is outdated; without, when it is missing.
[[nodiscard]] std::optional<std::vector<std::string>> missing_runtime_tools(const RuntimeLocations& locations);

// Installs every tool from the resources and checks the Java runtime;
// `progress` hears each step's name before the step starts.
[[nodiscard]] std::expected<void, std::string> install_runtime(const RuntimeLocations& locations,
                                                               const std::function<void(std::string_view)>& progress);

// Installs one tool from its resource folder into the runtime folder.
[[nodiscard]] std::expected<void, std::string> install_runtime_tool(const std::filesystem::path& root,
                                                                    const std::filesystem::path& resources,
                                                                    RuntimeTool tool);

// Copies `source` into `target`, replacing each differing file by renaming a
// staging copy over it; a file that cannot be replaced because it is busy is
// set aside under a
// ".stale-" name first. Leftover ".incoming-" and ".stale-" files of an earlier
// install are removed. Error: errno.
[[nodiscard]] std::expected<void, int> install_tree_atomically(const std::filesystem::path& source,
                                                               const std::filesystem::path& target);

// Runs the installed Java with -version and checks that it is the shipped major
// version; gives its version line.
[[nodiscard]] std::expected<std::string, std::string> verify_java_runtime(const std::filesystem::path& root);

}  // namespace vantrel::supervisor
