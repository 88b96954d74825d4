#include "modpack_entry.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/minecraft/modpack/glob_match.hpp"
#include "core/minecraft/modpack/index_mods.hpp"
#include "core/minecraft/modpack/modpack_planner.hpp"
#include "core/minecraft/modpack/modpack_requirements.hpp"
#include "core/minecraft/mods/modrinth_address.hpp"
#include "core/minecraft/mods/modrinth_hosts.hpp"
#include "core/minecraft/path_segments.hpp"

namespace vantrel::fuzz {

namespace {

namespace mc = core::minecraft;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> input_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 64) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void check_index(const core::json::Value& index) {
  (void)mc::modpack_loader_from_dependencies(index);
  for (bool local : {false, true}) {
    const mc::IndexMods mods = mc::collect_index_mods(index, local);
    for (const mc::PackFile& file : mods.files) {
      check(file.path.starts_with("mods/"));
      if (!file.url) continue;
      // Only checkable https addresses, on the allowed hosts unless the pack is local.
      check(mc::is_https_url(*file.url));
      check(file.sha512.has_value() || mods.sha1_by_file.contains(mc::pack_file_name(file.path)));
      const auto host = mc::url_host(*file.url);
      check(host.has_value() && (local || mc::is_allowed_download_host(*host)));
    }

    // The planner from its first step to its plan, every request answered with the input.
    mc::ModpackFilesInput input;
    input.files = mods.files;
    input.override_jars.push_back({"override.jar", std::string(128, 'a'), std::nullopt, std::nullopt,
                                   mc::ModJarInfo{{"dep"}, "override", mc::ModSide::server_or_any}});
    input.exclude_files = "mods/x";
    input.overrides_exclusions = "**/*.zip";
    input.local_pack = local;
    mc::ModpackStep step = mc::lookup_modpack_files(std::move(input));
    int batches = 0;
    while (auto* requests = std::get_if<mc::ModpackRequests>(&step)) {
      check(++batches <= 4 && !requests->requests.empty());
      std::vector<mc::PlannerReply> replies;
      for (const mc::PlannerRequest& request : requests->requests) {
        replies.push_back({mc::planner_request_key(request), std::nullopt, index});
      }
      step = mc::resolve_modpack_dependencies(std::move(requests->state), replies);
    }
    const mc::ModpackPlan& plan = std::get<mc::ModpackPlan>(step);
    for (const mc::ModpackDownload& download : plan.downloads) {
      check(std::find(plan.kept.begin(), plan.kept.end(), download.path) != plan.kept.end());
    }
  }
}

void check_names(std::string_view text) {
  const std::vector<std::string_view> lines = input_lines(text);
  for (std::string_view line : lines) {
    (void)mc::is_server_launch_file(line);
    if (auto relative = mc::split_path_segments(line)) {
      check(!relative->empty() && !relative->starts_with('/') && relative->find(':') == std::string::npos);
      check(relative->find('\0') == std::string::npos);
      // Plain parts only: none empty, ".", or "..".
      std::string_view rest = *relative;
      while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        check(!part.empty() && part != "." && part != "..");
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    // A pattern without wildcards matches itself and nothing longer.
    if (line.find_first_of("*?") == std::string_view::npos) {
      check(mc::glob_match(line, line));
      check(!mc::glob_match(line, std::string(line) + "x"));
    }
  }
  for (std::size_t i = 0; i + 1 < lines.size() && i < 16; ++i) (void)mc::glob_match(lines[i], lines[i + 1]);
}

}  // namespace

void modpack_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto index = core::json::parse_value(text)) check_index(*index);
  check_names(text);
}

}  // namespace vantrel::fuzz
