#include "game/runner/minecraft/java_check.hpp"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "core/engine/java.hpp"
#include "supervisor/java_runtime/java_home.hpp"

namespace vantrel::game::runner {

std::expected<std::optional<std::string>, RunnerError> check_java(const core::descriptor::GameDescriptor& descriptor,
                                                                  std::optional<std::string_view> java_path) {
  if (!descriptor.requires_.java) return std::optional<std::string>{};
  const std::uint32_t needed = descriptor.requires_.java->major;
  const std::string game = descriptor.name.empty() ? "This game" : descriptor.name;
  auto refused = [&](std::string message) {
    return std::unexpected(RunnerError{RunnerErrorCode::requires_unmet, std::move(message)});
  };

  if (!java_path || java_path->empty()) {
    return refused(fmt::format(
        "{} needs Java {}, and this app did not provide one. Update Vantrel Desktop and try again.", game, needed));
  }
  std::string java(*java_path);
  struct stat status {};
  if (!java.starts_with('/') || ::stat(java.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return refused(fmt::format("{} needs Java {}, and the Java this app provided is not there.", game, needed));
  }

  std::optional<std::uint32_t> version;
  if (auto output =
          supervisor::java_version_output(java, kJavaProbeDeadline, supervisor::JavaOptionVariables::removed)) {
    version = core::engine::parse_java_version(*output);
  }
  if (!version) {
    return refused(fmt::format("{} needs Java {}, and the Java this app provided could not be run.", game, needed));
  }
  if (*version != needed) {
    return refused(fmt::format("{} needs Java {}, and the Java this app provided is {}.", game, needed, *version));
  }
  return std::optional<std::string>(std::move(java));
}

}  // namespace vantrel::game::runner
