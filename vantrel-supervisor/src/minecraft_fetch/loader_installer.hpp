// Running a Minecraft loader's installer (or Spigot's BuildTools) as a child program:
// its output lines go to a log as they come, the last few are kept for the failure
// message, and it is killed when the install is stopped or takes too long.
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

// Lines kept for the failure message.
inline constexpr std::size_t loader_installer_kept_lines = 15;

struct LoaderInstallerRun {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::chrono::seconds time_limit{600};
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// Runs the installer to its end. Every line with text goes to `log` (on the calling
// thread); `stop_check` and the time limit are looked at every 200 ms, and either kills
// the installer with everything it started. Failures: "The loader installer could not
// be started: {}", "... could not be waited on: {}", "The loader installer cancelled." /
// "timed out.", or "The loader installer failed (exit code N).\nInstaller output:\n..."
// with the kept lines.
[[nodiscard]] std::expected<void, std::string> run_loader_installer(const LoaderInstallerRun& run,
                                                                    const std::function<void(std::string_view)>& log,
                                                                    const std::function<bool()>& stop_check);

}  // namespace vantrel::supervisor
