#include "core/engine/validate/rules.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/engine/safe_path.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::CwdBase;

}  // namespace

void DescriptorValidation::check_saves() {
  const descriptor::Saves& saves = d_.saves;
  for (const std::string& path : saves.paths) check_server_path(path, "a saved game", report_.problems);
  if (saves.paths.empty())
    warning(
        "this game does not say where it keeps saved games, so nothing "
        "of it will be backed up.");

  // A mount that overlaps several earlier ones is told once: the sentence names no pair,
  // and one per pair would make a list of equal mounts cost the square of its length.
  std::vector<std::string_view> runtimes;
  std::vector<std::string_view> servers;
  for (const descriptor::Mount& mount : saves.mounts) {
    runtimes.push_back(mount.runtime);
    servers.push_back(mount.server);
  }
  const std::vector<bool> runtime_overlaps = overlaps_an_earlier_path(runtimes);
  const std::vector<bool> server_overlaps = overlaps_an_earlier_path(servers);

  for (std::size_t i = 0; i < saves.mounts.size(); ++i) {
    const descriptor::Mount& mount = saves.mounts[i];
    if (!is_safe_relative_path(mount.runtime)) {
      problem(
          fmt::format("save mount {} has an unsafe runtime path; use a fixed "
                      "relative directory without traversal or Windows "
                      "aliases.",
                      i));
    }
    if (!is_safe_relative_path(mount.server)) {
      problem(
          fmt::format("save mount {} has an unsafe server path; use a fixed "
                      "relative directory without traversal or Windows "
                      "aliases.",
                      i));
    }
    if (runtime_overlaps[i] || server_overlaps[i])
      problem("save mount directories must not overlap or alias each other.");
    for (const auto& [name, platform] : d_.platforms) {
      const descriptor::Launch& launch = platform.launch;
      bool covers = paths_overlap(mount.runtime, launch.exe) ||
                    (launch.cwd_base == CwdBase::runtime && paths_overlap(mount.runtime, launch.cwd.value_or(".")));
      if (covers)
        problem(
            "a save mount must not cover the game executable or its "
            "runtime working directory.");
    }
  }

  if (!saves.mounts.empty()) return;
  for (const auto& [name, platform] : d_.platforms) {
    if (platform.launch.cwd_base != CwdBase::runtime) continue;
    warning(
        fmt::format("the {} working directory is the shared runtime and has "
                    "no save mounts; prove that an absolute data-path "
                    "argument keeps every save under serverDir.",
                    name));
  }
}

}  // namespace vantrel::core::engine
