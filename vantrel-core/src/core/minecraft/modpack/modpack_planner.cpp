#include "core/minecraft/modpack/modpack_planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/minecraft/modpack/glob_match.hpp"
#include "core/minecraft/mods/mod_install_planner.hpp"
#include "core/minecraft/mods/modrinth_address.hpp"
#include "core/minecraft/mods/server_mod_installation.hpp"
#include "core/text/percent_encode.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::size_t kProjectsPerLookup = 100;

template <class T>
bool holds(const std::vector<T>& list, const T& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

template <class T>
void append_once(std::vector<T>& list, const T& item) {
  if (!holds(list, item)) list.push_back(item);
}

PlannerRequest::Api add_request(ModpackPlanState& state, PendingLookup lookup, std::string url,
                                std::optional<json::Value> body = std::nullopt) {
  std::string key = fmt::format("p{}", ++state.request_counter);
  state.pending.emplace(key, std::move(lookup));
  return {std::move(key), std::move(url), std::move(body)};
}

ModpackStep requests_step(std::vector<PlannerRequest> requests, ModpackPlanState state) {
  return ModpackRequests{std::move(requests), std::move(state)};
}

std::string search_url(const ModpackPlanState& state, std::string_view query) {
  return fmt::format("{}/search?query={}&limit=1", state.api_base, percent_encode(query));
}

// The first search hit when it is a mod.
const json::Value* first_mod_hit(const json::Value& answer) {
  const json::Value* hits = json::find_array(answer, "hits");
  if (hits == nullptr || hits->empty()) return nullptr;
  const json::Value& hit = hits->front();
  const json::Value* type = json::find_member(hit, "project_type");
  if (!hit.is_object() || type == nullptr || !json::is_string_equal(*type, "mod")) return nullptr;
  return &hit;
}

bool is_client_side(const PackFile& jar) { return jar.jar && jar.jar->side == ModSide::client; }

ModpackStep on_hash_lookup(ModpackPlanState state, const std::vector<MatchedReply<PendingLookup>>& matched) {
  for (const auto& [lookup, reply] : matched) {
    if (!std::holds_alternative<HashLookup>(lookup) || !reply.value || !reply.value->is_object()) continue;
    state.lookup_answered = true;
    for (const auto& [sha512, version] : reply.value->items()) {
      const std::string* project = json::find_string(version, "project_id");
      if (project == nullptr) continue;
      state.hash_projects[sha512] = *project;
      std::vector<std::string> dependencies;
      if (const json::Value* list = json::find_array(version, "dependencies")) {
        dependencies = collect_dependency_ids(list->get_ref<const json::Value::array_t&>());
      }
      state.project_dependencies[*project] = std::move(dependencies);
    }
  }
  if (!state.lookup_answered) return filter_modpack_files(std::move(state));

  const std::set<std::string> projects = distinct_map_values(state.hash_projects);
  if (projects.empty()) return search_override_projects(std::move(state));
  state.phase = 1;
  const std::vector<std::string> sorted(projects.begin(), projects.end());
  std::vector<PlannerRequest> requests;
  for (std::size_t at = 0; at < sorted.size(); at += kProjectsPerLookup) {
    const std::vector<std::string> chunk(
        sorted.begin() + static_cast<std::ptrdiff_t>(at),
        sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), at + kProjectsPerLookup)));
    requests.push_back({add_request(
        state, ProjectLookup{},
        fmt::format("{}/projects?ids={}", state.api_base, percent_encode(json_string_array_text(chunk))))});
  }
  return requests_step(std::move(requests), std::move(state));
}

ModpackStep on_project_lookups(ModpackPlanState state, const std::vector<MatchedReply<PendingLookup>>& matched) {
  for (const auto& [lookup, reply] : matched) {
    if (!std::holds_alternative<ProjectLookup>(lookup) || !reply.value || !reply.value->is_array()) continue;
    for (const json::Value& project : *reply.value) {
      const std::string* id = json::find_string(project, "id");
      const json::Value* side = json::find_member(project, "server_side");
      if (id != nullptr && side != nullptr && json::is_string_equal(*side, "unsupported")) {
        append_once(state.client_only_projects, *id);
      }
    }
  }
  return search_override_projects(std::move(state));
}

ModpackStep on_override_searches(ModpackPlanState state, const std::vector<MatchedReply<PendingLookup>>& matched) {
  for (const auto& [lookup, reply] : matched) {
    const auto* search = std::get_if<OverrideSearch>(&lookup);
    if (search == nullptr || !reply.value || !reply.value->is_object()) continue;
    const json::Value* hit = first_mod_hit(*reply.value);
    if (hit == nullptr) continue;
    const std::string* slug = json::find_string(*hit, "slug");
    std::string jar_name;
    for (const PackFile& jar : state.override_jars) {
      if (jar.path != search->path) continue;
      if (jar.jar && jar.jar->mod_id) jar_name = *jar.jar->mod_id;
      break;
    }
    const json::Value* side = json::find_member(*hit, "server_side");
    if (normalized_project_name(slug != nullptr ? *slug : std::string()) == normalized_project_name(jar_name) &&
        side != nullptr && json::is_string_equal(*side, "unsupported")) {
      append_once(state.client_only_overrides, search->path);
    }
  }
  return search_override_step(std::move(state));
}

ModpackStep on_dependency_searches(ModpackPlanState state, const std::vector<MatchedReply<PendingLookup>>& matched) {
  for (const auto& [lookup, reply] : matched) {
    if (!std::holds_alternative<DependencySearch>(lookup) || !reply.value || !reply.value->is_object()) continue;
    const json::Value* hit = first_mod_hit(*reply.value);
    if (hit == nullptr) continue;
    if (const std::string* project = json::find_string(*hit, "project_id")) {
      append_once(state.override_required_projects, *project);
    }
  }
  return filter_modpack_files(std::move(state));
}

// A file's project: what the hash lookup said of its SHA-512, else what the installer knew.
std::optional<std::string> project_of(const ModpackPlanState& state, const PackFile& file) {
  if (file.sha512) {
    if (auto found = state.hash_projects.find(*file.sha512); found != state.hash_projects.end()) return found->second;
  }
  return file.project_id;
}

bool address_accepted(const ModpackPlanState& state, const std::string& url) {
  if (!is_https_url(url)) return false;
  const std::optional<std::string> host = url_host(url);
  if (!host) return false;
  return is_allowed_download_host(*host) || (state.local_pack && !host->empty());
}

}  // namespace

std::string normalized_project_name(std::string_view text) {
  std::string name;
  for (char c : text) {
    c = unicode::to_ascii_lower(c);
    if (unicode::is_ascii_letter(c) || (c >= '0' && c <= '9')) name += c;
  }
  return name;
}

ModpackStep lookup_modpack_files(ModpackFilesInput input) {
  ModpackPlanState state;
  state.files = std::move(input.files);
  state.override_jars = std::move(input.override_jars);
  state.exclude_entries = split_entry_list(input.exclude_files);
  state.override_exclusion_entries = split_entry_list(input.overrides_exclusions);
  state.local_pack = input.local_pack;
  state.api_base = std::move(input.api_base);

  std::set<std::string> hashes;
  for (const PackFile& file : state.files) {
    if (file.sha512) hashes.insert(*file.sha512);
  }
  for (const PackFile& jar : state.override_jars) {
    if (jar.sha512) hashes.insert(*jar.sha512);
  }
  if (hashes.empty()) return filter_modpack_files(std::move(state));

  json::Value body = {{"hashes", std::vector<std::string>(hashes.begin(), hashes.end())}, {"algorithm", "sha512"}};
  std::string url = state.api_base + "/version_files";
  PlannerRequest request{add_request(state, HashLookup{}, std::move(url), std::move(body))};
  return requests_step({std::move(request)}, std::move(state));
}

ModpackStep resolve_modpack_dependencies(ModpackPlanState state, const std::vector<PlannerReply>& replies) {
  std::vector<MatchedReply<PendingLookup>> matched;
  for (const PlannerReply& reply : replies) {
    if (auto pair = match_answer_to_request(state.pending, reply)) matched.push_back(std::move(*pair));
  }
  state.pending.clear();
  switch (state.phase) {
    case 0: return on_hash_lookup(std::move(state), matched);
    case 1: return on_project_lookups(std::move(state), matched);
    case 2: return on_override_searches(std::move(state), matched);
    default: return on_dependency_searches(std::move(state), matched);
  }
}

ModpackStep search_override_projects(ModpackPlanState state) {
  std::vector<PlannerRequest> requests;
  std::vector<std::string> client_side;
  for (const PackFile& jar : state.override_jars) {
    if (jar.sha512 && state.hash_projects.contains(*jar.sha512)) continue;
    if (!jar.jar) continue;
    if (is_client_side(jar)) {
      client_side.push_back(jar.path);
    } else if (jar.jar->mod_id) {
      requests.push_back({add_request(state, OverrideSearch{jar.path}, search_url(state, *jar.jar->mod_id))});
    }
  }
  state.client_only_overrides.insert(state.client_only_overrides.end(), client_side.begin(), client_side.end());
  if (requests.empty()) return search_override_step(std::move(state));
  state.phase = 2;
  return requests_step(std::move(requests), std::move(state));
}

ModpackStep search_override_step(ModpackPlanState state) {
  std::vector<std::string> ids;
  for (const PackFile& jar : state.override_jars) {
    if (!jar.jar || is_client_side(jar) || holds(state.client_only_overrides, jar.path)) continue;
    for (const std::string& id : jar.jar->dependencies) append_once(ids, id);
  }
  if (ids.empty()) return filter_modpack_files(std::move(state));
  state.phase = 3;
  std::vector<PlannerRequest> requests;
  for (const std::string& id : ids) requests.push_back({add_request(state, DependencySearch{}, search_url(state, id))});
  return requests_step(std::move(requests), std::move(state));
}

ModpackPlan filter_modpack_files(ModpackPlanState state) {
  const std::set<std::string> distinct = distinct_map_values(state.hash_projects);
  const std::vector<std::string> all_projects(distinct.begin(), distinct.end());

  std::vector<std::string> server_projects;
  for (const std::string& project : all_projects) {
    if (!holds(state.client_only_projects, project) || holds(state.override_required_projects, project)) {
      server_projects.push_back(project);
    }
  }
  std::vector<std::string> stack = server_projects;
  while (!stack.empty()) {
    const std::string project = std::move(stack.back());
    stack.pop_back();
    const auto dependencies = state.project_dependencies.find(project);
    if (dependencies == state.project_dependencies.end()) continue;
    for (const std::string& id : dependencies->second) {
      if (distinct.contains(id) && !holds(server_projects, id)) {
        server_projects.push_back(id);
        stack.push_back(id);
      }
    }
  }

  ModpackPlan plan;
  std::vector<std::string> excluded_client_only;
  if (state.lookup_answered) {
    for (const std::string& project : state.client_only_projects) {
      if (!holds(server_projects, project)) excluded_client_only.push_back(project);
    }
  }
  if (!excluded_client_only.empty()) {
    const std::size_t kept = state.client_only_projects.size() - excluded_client_only.size();
    plan.messages.push_back(fmt::format("Excluding {} client-only mod{}{}", excluded_client_only.size(),
                                        excluded_client_only.size() == 1 ? "" : "s",
                                        kept == 0 ? "" : fmt::format("; keeping {} that server mods require", kept)));
  }

  for (const PackFile& file : state.files) {
    const std::optional<std::string> project = project_of(state, file);
    if (project && holds(excluded_client_only, *project)) {
      plan.messages.push_back(fmt::format("Excluding client-only mod: {}", file.path));
      plan.excluded.push_back(file.path);
      continue;
    }
    if (std::any_of(state.exclude_entries.begin(), state.exclude_entries.end(),
                    [&](const std::string& entry) { return file.path.find(entry) != std::string::npos; })) {
      plan.messages.push_back(fmt::format("Excluding {} (MODRINTH_EXCLUDE_FILES)", file.path));
      plan.excluded.push_back(file.path);
      continue;
    }
    // A mod the pack lists but this system will not fetch is said, so that a missing mod is
    // never a silent success; an earlier copy of it stays.
    if (!file.url || !address_accepted(state, *file.url)) {
      plan.messages.push_back(fmt::format("Skipping {}: it has no download address Vantrel accepts.", file.path));
      continue;
    }
    if (project && holds(state.client_only_projects, *project)) plan.kept_client_only.push_back(file.path);
    plan.kept.push_back(file.path);
    plan.downloads.push_back({*file.url, file.path});
  }

  for (const PackFile& jar : state.override_jars) {
    const std::optional<std::string> project = project_of(state, jar);
    const bool client_only =
        (project && holds(excluded_client_only, *project)) || holds(state.client_only_overrides, jar.path);
    std::string_view reason;
    for (const std::string& entry : state.override_exclusion_entries) {
      if (glob_match(entry, "mods/" + jar.path)) {
        reason = "MODRINTH_OVERRIDES_EXCLUSIONS";
        break;
      }
    }
    if (reason.empty() && client_only) reason = "client-only";
    if (!reason.empty()) {
      plan.messages.push_back(fmt::format("Excluding override {} ({})", jar.path, reason));
      plan.excluded_overrides.push_back(jar.path);
      if (reason == "client-only") plan.excluded.push_back(jar.path);
      continue;
    }
    if (project && holds(state.client_only_projects, *project)) plan.kept_client_only.push_back(jar.path);
    plan.kept.push_back(jar.path);
  }

  for (const std::string& project : all_projects) {
    if (!holds(excluded_client_only, project)) plan.kept_projects.push_back(project);
  }
  return plan;
}

}  // namespace vantrel::core::minecraft
