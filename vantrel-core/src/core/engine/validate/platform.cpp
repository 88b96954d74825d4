#include "core/engine/validate/platform.hpp"

#include <variant>

#include <fmt/format.h>

#include "core/engine/safe_path.hpp"
#include "core/engine/template.hpp"
#include "core/engine/validate/platform_check.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::ExtractKind;
using descriptor::GameDescriptor;
using descriptor::HostProgram;
using descriptor::RuntimeSource;

constexpr std::uint32_t kMinJava = 8;
constexpr std::uint32_t kMaxJava = 99;

}  // namespace

void PlatformCheck::run() {
  check_program();
  if (platform.launch.cwd) {
    check_server_path(*platform.launch.cwd, fmt::format("the working directory on {}", name), report.problems);
  }
  // The places are spelled out only for a fault that a user is told about.
  const auto launch = [&] { return member_path("platforms", name) + ".launch"; };
  for (std::size_t i = 0; i < platform.launch.args.size(); ++i) {
    check_player_visible_text(platform.launch.args[i], false, setting_keys, port_names, report.problems, author,
                              [&] { return fmt::format("{}.args[{}]", launch(), i); });
  }
  check_unset_setting_flags();
  for (const auto& [variable, value] : platform.launch.env) {
    check_player_visible_text(value, false, setting_keys, port_names, report.problems, author,
                              [&] { return member_path(launch() + ".env", variable); });
  }
  check_download_source();
  const descriptor::Runtime& runtime = platform.runtime;
  if (runtime.strip_components.value_or(0) != 0 && runtime.extract != ExtractKind::zip) {
    problem(
        fmt::format("this game's {} download says to drop folders from the "
                    "archive it unpacks, and it is not unpacked as an "
                    "archive.",
                    name));
  }
  if (runtime.source == RuntimeSource::tool) check_downloader();
  if (runtime.source == RuntimeSource::bootstrap) check_installer();
}

void PlatformCheck::check_program() {
  const descriptor::Launch& launch = platform.launch;
  if (launch.program) {
    if (!launch.exe.empty()) {
      problem(
          fmt::format("this game's {} launch names both a program in its "
                      "download and one the host supplies; it has to be one "
                      "or the other.",
                      name));
    }
    if (*launch.program == HostProgram::other) {
      problem(
          fmt::format("this game's {} launch asks for a program this version "
                      "of Vantrel cannot supply. Updating Vantrel should "
                      "fix it.",
                      name));
    } else if (!descriptor.requires_.java) {
      problem(
          fmt::format("this game runs Java on {} but does not say which "
                      "Java it needs (requires.java).",
                      name));
    }
    return;
  }
  if (launch.exe.empty()) {
    problem(fmt::format("this game does not say what to run on {}.", name));
  } else if (contains(launch.exe, "{")) {
    problem(
        fmt::format("this game's {} descriptor builds the name of the "
                    "program to run out of a setting, which Vantrel does not "
                    "allow.",
                    name));
  } else {
    check_server_path(launch.exe, fmt::format("the program to run on {}", name), report.problems);
  }
}

// A lone unset setting drops the flag in front of it from the launch line; warn where
// the flag does not look like it belongs to that setting.
void PlatformCheck::check_unset_setting_flags() {
  const std::vector<std::string>& args = platform.launch.args;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag.empty() || (flag[0] != '-' && flag[0] != '+') || contains(flag, "{")) continue;
    auto parsed = parse_template(args[i + 1]);
    if (!parsed || parsed->segments.size() != 1) continue;
    const auto* placeholder = std::get_if<Placeholder>(&parsed->segments[0]);
    if (placeholder == nullptr || placeholder->kind != PlaceholderKind::setting) continue;
    const std::string& setting = placeholder->argument;
    std::string folded = lowercase_letters_digits(setting);
    if (!folded.empty() && contains(lowercase_letters_digits(flag), folded)) continue;
    warning(
        fmt::format("on {} this game runs \"{}\" in front of \"{}\", so when "
                    "that setting is not set Vantrel leaves out both of "
                    "them. If \"{}\" is a flag in its own right rather than "
                    "the one \"{}\" belongs to, give \"{}\" its own flag "
                    "or a default so it is never unset.",
                    name, flag, unicode::trim_white_space(args[i + 1]), flag, setting, setting));
  }
}

void validate_platform_runtime(const GameDescriptor& descriptor, DescriptorReport& report, DescriptorAuthor author) {
  const NameSet setting_keys = declared_setting_keys(descriptor);
  const NameSet port_names = declared_port_names(descriptor);

  if (const auto& java = descriptor.requires_.java) {
    if (java->major < kMinJava || java->major > kMaxJava) {
      report.problems.push_back(
          fmt::format("Java {} is not a version Vantrel can supply; this game "
                      "has to ask for Java {} to {}.",
                      java->major, kMinJava, kMaxJava));
    }
    bool runs_java = false;
    for (const auto& [name, platform] : descriptor.platforms) {
      runs_java = runs_java || platform.launch.program == HostProgram::java;
    }
    if (!runs_java)
      report.problems.emplace_back(
          "this game asks the host for Java but never "
          "runs it (launch.program).");
  }

  for (const auto& [name, platform] : descriptor.platforms) {
    PlatformCheck{descriptor, name, platform, setting_keys, port_names, report, author}.run();
  }
}

std::string lowercase_letters_digits(std::string_view text) {
  std::string folded;
  for (char c : text) {
    c = unicode::to_ascii_lower(c);
    if (unicode::is_ascii_letter(c) || (c >= '0' && c <= '9')) folded.push_back(c);
  }
  return folded;
}

}  // namespace vantrel::core::engine
