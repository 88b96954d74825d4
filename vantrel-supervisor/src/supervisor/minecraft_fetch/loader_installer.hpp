// Running a Minecraft loader's installer (or Spigot's BuildTools) as an owned child
// program: its output lines go to a log as they come, the last few are kept for messages,
// and it is killed with everything it started when the install is stopped or takes too
// long.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::supervisor {

// Lines kept for messages.
inline constexpr std::size_t loader_installer_kept_lines = 15;

struct LoaderInstallerRun {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  // Passed once more than this has gone by since the start, the run is killed.
  std::chrono::seconds time_limit{600};
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// Runs the installer to its end on the calling thread and gives its last lines with text
// (at most 15, oldest first). Every line with text goes to `log` as it comes, decoded
// with U+FFFD for bytes that are not UTF-8; the output is read to its end. The stop check
// and the time limit are looked at at least every 200 ms, also while the run waits for the
// exit after its output closed; either kills the whole owned tree. Failures: "The loader
// installer could not be started: {}", "... could not be waited on: {}", "The loader
// installer cancelled." / "timed out.", or "The loader installer failed (exit code N).
// \nInstaller output:\n..." with the kept lines.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> run_loader_installer(
    const LoaderInstallerRun& run, const std::function<void(std::string_view)>& log,
    const std::function<bool()>& stop_check);

}  // namespace vantrel::supervisor
