// The Spigot or CraftBukkit server jar of one Minecraft version, from a BuildTools
// folder that lives on between installs: a jar built earlier, else a prebuilt one from a
// mirror, else a build with BuildTools under a JDK (once more from clean sources when
// the first build fails).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/java_runtime/ensure_java.hpp"

namespace vantrel::supervisor {

struct SpigotSources {
  // Serves prebuilt jars at "/{flavour}/{flavour}-{version}.jar" below this address.
  std::string prebuilt_mirror = "https://download.getbukkit.org";
  std::string buildtools_address =
      "https://hub.spigotmc.org/jenkins/job/BuildTools/lastSuccessfulBuild/artifact/target/BuildTools.jar";
};

// The sources in force (a copy).
[[nodiscard]] SpigotSources spigot_sources();
// Replaces them. For tests, which point them at a local fixture.
void set_spigot_sources(SpigotSources sources);

// What getting the JDK for BuildTools needs.
struct SpigotJava {
  JavaRuntimeRequest request;
  std::uint32_t major = 0;
  std::function<void(std::string_view)> progress;
  std::function<bool()> stop_check;
};

// The path of the server jar, or a message. `flavour` is "spigot" or "craftbukkit";
// `version` is what BuildTools' --rev takes. Every "[BuildTools]" and "[Vantrel]" line
// and every output line of BuildTools goes to `log`. Two installs that share the folder
// take turns. Blocks, for many minutes while BuildTools runs.
[[nodiscard]] std::expected<std::filesystem::path, std::string> build_spigot_server(
    const std::filesystem::path& folder, std::string_view flavour, std::string_view version, const SpigotJava& java,
    const std::function<void(std::string_view)>& log, const std::function<bool()>& stop_check);

// The jar of exactly that flavour and version in the folder: "{flavour}-{version}.jar" or
// "{flavour}-{version}-*.jar" (the greatest such name in byte order), never a jar of
// another version that merely shares the prefix (1.21.10 for 1.21.1), and only a file
// that is there under the name the folder scan gives.
[[nodiscard]] std::optional<std::filesystem::path> find_built_jar(const std::filesystem::path& folder,
                                                                  std::string_view flavour, std::string_view version);

// Removes every file named "*.lock" in the folder and below it, links included but not
// followed. Failures are ignored.
void remove_stale_lock_files(const std::filesystem::path& folder);

}  // namespace vantrel::supervisor
