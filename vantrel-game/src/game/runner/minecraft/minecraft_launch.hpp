// The launch line of a Minecraft server start: which program runs with which arguments,
// which stop plan it gets, and which of the request's extra environment reaches it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// False for a `pluginEnv` name that could change how Java, the dynamic linker or a
// scripting runtime behaves, or where programs and files are found: names beginning
// "LD_", "DYLD_" or "_JAVA", holding "JAVA_TOOL_OPTIONS" or "JDK_JAVA_OPTIONS", ending
// "JAVA_OPTIONS", or equal to PATH, HOME, RUBYOPT, PERL5OPT, CLASSPATH, JAVA_HOME,
// PYTHONPATH or NODE_OPTIONS, all compared in ASCII upper case.
[[nodiscard]] bool filter_plugin_env(std::string_view name);

// What decides the launch once any install has run.
struct MinecraftLaunchInputs {
  std::filesystem::path server_folder{};
  std::optional<std::string> exe_path{};  // runs instead of Java; relative: inside the server folder
  std::string java{};
  std::optional<std::string> jar{};
  std::optional<std::vector<std::string>> java_args{};  // used instead of the memory and jar arguments
  std::optional<std::uint32_t> memory_mb{};
};

struct MinecraftLaunch {
  std::string program{};
  std::vector<std::string> args{};
  // The Bedrock dedicated server: its stop plan is console "stop" for 8 s, then kill.
  bool bedrock = false;

  friend bool operator==(const MinecraftLaunch&, const MinecraftLaunch&) = default;
};

// True when the file name of `exe_path`, in ASCII lower case, begins "bedrock_server".
[[nodiscard]] bool is_bedrock_server_program(std::string_view exe_path);

// The executable with no arguments; or Java with the given arguments and "nogui"; or Java
// with "-Xmx{m}M -Xms{m}M -jar {jar} nogui". Refused (descriptor_invalid) when Java is to
// run without arguments and the jar or the memory is missing.
[[nodiscard]] std::expected<MinecraftLaunch, RunnerError> plan_minecraft_launch(const MinecraftLaunchInputs& inputs);

}  // namespace vantrel::game::runner
