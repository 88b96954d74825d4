#include "game/runner/minecraft/minecraft_launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/unicode.hpp"

namespace vantrel::game::runner {

namespace {

constexpr std::array<std::string_view, 3> kDroppedPluginPrefixes{"LD_", "DYLD_", "_JAVA"};
constexpr std::array<std::string_view, 2> kDroppedPluginParts{"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS"};
constexpr std::array<std::string_view, 8> kDroppedPluginNames{"PATH",      "HOME",      "RUBYOPT",    "PERL5OPT",
                                                              "CLASSPATH", "JAVA_HOME", "PYTHONPATH", "NODE_OPTIONS"};

RunnerError launch_refused(std::string message) {
  return RunnerError{RunnerErrorCode::descriptor_invalid, std::move(message)};
}

}  // namespace

bool filter_plugin_env(std::string_view name) {
  const std::string upper = core::unicode::to_ascii_upper(name);
  for (std::string_view prefix : kDroppedPluginPrefixes) {
    if (upper.starts_with(prefix)) return false;
  }
  for (std::string_view part : kDroppedPluginParts) {
    if (upper.find(part) != std::string::npos) return false;
  }
  if (upper.ends_with("JAVA_OPTIONS")) return false;
  return std::find(kDroppedPluginNames.begin(), kDroppedPluginNames.end(), upper) == kDroppedPluginNames.end();
}

bool is_bedrock_server_program(std::string_view exe_path) {
  const std::filesystem::path file_name = std::filesystem::path(exe_path).filename();
  if (file_name.empty()) return false;
  return core::unicode::to_ascii_lower(file_name.string()).starts_with("bedrock_server");
}

std::expected<MinecraftLaunch, RunnerError> plan_minecraft_launch(const MinecraftLaunchInputs& inputs) {
  if (inputs.exe_path) {
    std::string program = inputs.exe_path->starts_with('/')
                              ? *inputs.exe_path
                              : core::unicode::to_valid_utf8((inputs.server_folder / *inputs.exe_path).string());
    return MinecraftLaunch{
        .program = std::move(program), .args = {}, .bedrock = is_bedrock_server_program(*inputs.exe_path)};
  }
  if (inputs.java_args) {
    std::vector<std::string> args = *inputs.java_args;
    args.emplace_back("nogui");
    return MinecraftLaunch{.program = inputs.java, .args = std::move(args)};
  }
  if (!inputs.jar) return std::unexpected(launch_refused("The server's jar was not given."));
  if (!inputs.memory_mb) return std::unexpected(launch_refused("The server's memory was not given."));
  return MinecraftLaunch{
      .program = inputs.java,
      .args = {fmt::format("-Xmx{}M", *inputs.memory_mb), fmt::format("-Xms{}M", *inputs.memory_mb), "-jar",
               *inputs.jar, "nogui"},
  };
}

}  // namespace vantrel::game::runner
