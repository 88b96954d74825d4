#include "core/minecraft/mods/mod_install_planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/mods/server_mod_installation.hpp"
#include "core/text/percent_encode.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

using Kind = RequestPurpose::Kind;
using Requests = std::vector<PlannerRequest>;

constexpr std::size_t kProjectsPerBatch = 100;
constexpr std::string_view kDependencyKeyPrefix = "dep:";

// The last segment of a recorded path, "/" and "\" both separating; empty segments are
// passed over, so "mods/" names "mods".
std::optional<std::string> last_nonempty_segment(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text after the last "/" or "\"; nothing when that is empty.
std::optional<std::string> recorded_file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool reply_failed(const PlannerReply& reply) { return reply.failure.has_value(); }

// Carries the planner through one call: every step function takes it by reference and the
// result of the call is built from it at the end.
class ModPlanRun {
 public:
  explicit ModPlanRun(ModPlanner planner) : p_(std::move(planner)) {}

  ModPlanStep start() {
    Requests requests;
    for (const ModEntry& entry : p_.entries) {
      const std::string url = entry.version.empty()
                                  ? project_versions_request(p_.api_base, entry.project, p_.mc_version, p_.query_loader)
                                  : fmt::format("{}/version/{}", p_.api_base, percent_encode(entry.version));
      requests.push_back(add_lookup_request(url, {Kind::project_versions, entry.project, std::nullopt}));
    }
    if (!requests.empty()) return requests_step(std::move(requests));
    return finish_mod_plan();
  }

  ModPlanStep resolve(const std::vector<PlannerReply>& replies) {
    std::vector<MatchedReply<RequestPurpose>> pairs;
    for (const PlannerReply& reply : replies) {
      if (auto matched = match_answer_to_request(p_.pending, reply)) pairs.push_back(std::move(*matched));
    }
    p_.pending.clear();
    switch (p_.phase) {
      case PlanPhase::lookup: return on_lookups(pairs);
      case PlanPhase::fallback: return on_fallbacks(pairs);
      case PlanPhase::projects: return on_projects(pairs);
      case PlanPhase::downloads: return on_downloads(pairs);
      case PlanPhase::dependency_lookup: return on_dependency_lookups(pairs);
      case PlanPhase::dependency_downloads: return on_dependency_downloads(pairs);
    }
    return finish_mod_plan();
  }

 private:
  ModPlanStep requests_step(Requests requests) { return ModPlanRequests{std::move(requests), std::move(p_)}; }

  std::string next_key() { return fmt::format("s{}", ++p_.request_counter); }

  PlannerRequest add_lookup_request(std::string url, RequestPurpose purpose) {
    std::string key = next_key();
    p_.pending.emplace(key, std::move(purpose));
    return PlannerRequest{PlannerRequest::Api{std::move(key), std::move(url), std::nullopt}};
  }

  // The version a project's lookup answered with: with the fixes off, only a release.
  std::optional<ModrinthVersion> chosen_version(const PlannerReply& reply) const {
    if (!reply.value) return std::nullopt;
    const json::Value& value = *reply.value;
    if (p_.no_auto_fix && value.is_array()) {
      for (const json::Value& element : value) {
        const json::Value* type = json::find_member(element, "version_type");
        if (type != nullptr && json::is_string_equal(*type, "release")) return read_modrinth_version(element);
      }
      return std::nullopt;
    }
    return read_modrinth_version(value);
  }

  ModPlanStep on_lookups(const std::vector<MatchedReply<RequestPurpose>>& pairs) {
    std::vector<std::string> fallback;
    for (const auto& [purpose, reply] : pairs) {
      if (purpose.kind != Kind::project_versions) continue;
      if (reply_failed(reply)) {
        p_.failed.push_back({purpose.project, "download_failed"});
        keep_recorded_mod(purpose.project);
        continue;
      }
      if (auto version = chosen_version(reply)) {
        p_.resolved.emplace_back(purpose.project, std::move(*version));
      } else {
        keep_recorded_mod(purpose.project);
        fallback.push_back(purpose.project);
      }
    }
    if (fallback.empty()) return projects_batch_request();
    p_.phase = PlanPhase::fallback;
    Requests requests;
    for (const std::string& project : fallback) {
      requests.push_back(add_lookup_request(fmt::format("{}/project/{}/version", p_.api_base, percent_encode(project)),
                                            {Kind::project_all_versions, project, std::nullopt}));
    }
    return requests_step(std::move(requests));
  }

  ModPlanStep on_fallbacks(const std::vector<MatchedReply<RequestPurpose>>& pairs) {
    for (const auto& [purpose, reply] : pairs) {
      if (purpose.kind != Kind::project_all_versions) continue;
      const bool no_versions_at_all = reply.value && reply.value->is_array() && reply.value->empty();
      p_.failed.push_back({purpose.project, no_versions_at_all ? "no_release_version" : "incompatible"});
    }
    return projects_batch_request();
  }

  ModPlanStep projects_batch_request() {
    if (p_.resolved.empty()) return finish_mod_plan();
    if (p_.no_auto_fix) return plan_mod_downloads();
    p_.phase = PlanPhase::projects;
    std::set<std::string> ids;
    for (const auto& [project, version] : p_.resolved) ids.insert(version.project_id);
    const std::vector<std::string> sorted(ids.begin(), ids.end());
    Requests requests;
    for (std::size_t at = 0; at < sorted.size(); at += kProjectsPerBatch) {
      const std::vector<std::string> chunk(
          sorted.begin() + static_cast<std::ptrdiff_t>(at),
          sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), at + kProjectsPerBatch)));
      requests.push_back(add_lookup_request(
          fmt::format("{}/projects?ids={}", p_.api_base, percent_encode(json_string_array_text(chunk))),
          {Kind::projects_batch, {}, std::nullopt}));
    }
    return requests_step(std::move(requests));
  }

  ModPlanStep on_projects(const std::vector<MatchedReply<RequestPurpose>>& pairs) {
    for (const auto& [purpose, reply] : pairs) {
      if (purpose.kind != Kind::projects_batch || !reply.value || !reply.value->is_array()) continue;
      for (const json::Value& project : *reply.value) {
        const std::string* id = json::find_string(project, "id");
        const json::Value* side = json::find_member(project, "server_side");
        if (id != nullptr && side != nullptr && json::is_string_equal(*side, "unsupported")) p_.client_only.insert(*id);
      }
    }
    return plan_mod_downloads();
  }

  ModPlanStep plan_mod_downloads() {
    p_.phase = PlanPhase::downloads;
    Requests requests;
    // Accepting a version appends to other lists only, so the resolved list stays put.
    for (const auto& [project, version] : p_.resolved) {
      if (p_.client_only.contains(version.project_id)) continue;
      if (auto download = plan_version_download(project, version)) {
        requests.push_back(std::move(*download));
      } else {
        accept_mod_version(project, version);
      }
    }
    if (!requests.empty()) return requests_step(std::move(requests));
    return plan_dependency_lookups();
  }

  std::optional<PlannerRequest> plan_version_download(const std::string& key, const ModrinthVersion& version) {
    p_.keep_names.insert(version.file_name);
    if (auto recorded = p_.recorded.find(key); recorded != p_.recorded.end() &&
                                               recorded->second.version_id == version.id &&
                                               p_.folder_jars.contains(version.file_name)) {
      return std::nullopt;
    }
    RequestPurpose purpose =
        key.starts_with(kDependencyKeyPrefix)
            ? RequestPurpose{Kind::dependency_download, key.substr(kDependencyKeyPrefix.size()), version}
            : RequestPurpose{Kind::project_download, key, version};
    std::string request_key = next_key();
    p_.pending.emplace(request_key, std::move(purpose));
    return PlannerRequest{
        PlannerRequest::Download{std::move(request_key), version.url, version.file_name, version.sha1}};
  }

  ModPlanStep on_downloads(const std::vector<MatchedReply<RequestPurpose>>& pairs) {
    for (const auto& [purpose, reply] : pairs) {
      if (purpose.kind != Kind::project_download || !purpose.version) continue;
      if (reply_failed(reply)) {
        p_.failed.push_back({purpose.project, "download_failed"});
        keep_recorded_mod(purpose.project);
      } else {
        accept_mod_version(purpose.project, *purpose.version);
      }
    }
    return plan_dependency_lookups();
  }

  void accept_mod_version(const std::string& project, const ModrinthVersion& version) {
    p_.installed.push_back(project);
    p_.installed_ids.insert(version.project_id);
    p_.considered.insert(version.project_id);
    record_installed_mod(project, version);
    p_.dependency_queue.insert(p_.dependency_queue.end(), version.dependencies.begin(), version.dependencies.end());
  }

  void accept_dependency_version(const std::string& id, const ModrinthVersion& version) {
    p_.installed_ids.insert(id);
    record_installed_mod(std::string(kDependencyKeyPrefix) + id, version);
    p_.dependency_queue.insert(p_.dependency_queue.end(), version.dependencies.begin(), version.dependencies.end());
  }

  void record_installed_mod(const std::string& key, const ModrinthVersion& version) {
    p_.records[key] = ModRecord{version.id, p_.mc_version, p_.loader, p_.folder + "/" + version.file_name};
  }

  // The previous install of the key stays when it was made for this server's Minecraft
  // version and loader: its file is kept and its record carried over.
  void keep_recorded_mod(const std::string& key) {
    const auto recorded = p_.recorded.find(key);
    if (recorded == p_.recorded.end()) return;
    const ModRecord& record = recorded->second;
    const bool fits = (record.mc_version.empty() || record.mc_version == p_.mc_version) &&
                      (record.loader.empty() || record.loader == p_.loader);
    if (!fits) return;
    if (auto name = recorded_file_name(record.file_path)) p_.keep_names.insert(std::move(*name));
    p_.records[key] = record;
  }

  void keep_recorded_dependency(const std::string& id) { keep_recorded_mod(std::string(kDependencyKeyPrefix) + id); }

  ModPlanStep plan_dependency_lookups() {
    if (p_.no_auto_fix) {
      p_.dependency_queue.clear();
      return finish_mod_plan();
    }
    // What is present on the server (the modpack's projects among it) is never looked up
    // as a dependency, however many requested mods were accepted before.
    p_.considered.insert(p_.installed_ids.begin(), p_.installed_ids.end());
    Requests requests;
    while (!p_.dependency_queue.empty()) {
      std::string id = std::move(p_.dependency_queue.front());
      p_.dependency_queue.pop_front();
      if (!p_.considered.insert(id).second) continue;
      const std::string url = project_versions_request(p_.api_base, id, p_.mc_version, p_.query_loader);
      requests.push_back(add_lookup_request(url, {Kind::dependency_versions, std::move(id), std::nullopt}));
    }
    if (requests.empty()) return finish_mod_plan();
    p_.phase = PlanPhase::dependency_lookup;
    return requests_step(std::move(requests));
  }

  ModPlanStep on_dependency_lookups(const std::vector<MatchedReply<RequestPurpose>>& pairs) {
    p_.dependency_versions.clear();
    for (const auto& [purpose, reply] : pairs) {
      if (purpose.kind != Kind::dependency_versions) continue;
      std::optional<ModrinthVersion> version;
      if (!reply_failed(reply) && reply.value) version = read_modrinth_version(*reply.value);
      if (version) {
        p_.dependency_versions.emplace_back(purpose.project, std::move(*version));
      } else {
        keep_recorded_dependency(purpose.project);
      }
    }
    Requests requests;
    for (const auto& [id, version] : p_.dependency_versions) {
      if (auto download = plan_version_download(std::string(kDependencyKeyPrefix) + id, version)) {
        requests.push_back(std::move(*download));
      } else {
        accept_dependency_version(id, version);
      }
    }
    if (requests.empty()) return plan_dependency_lookups();
    p_.phase = PlanPhase::dependency_downloads;
    return requests_step(std::move(requests));
  }

  ModPlanStep on_dependency_downloads(const std::vector<MatchedReply<RequestPurpose>>& pairs) {
    for (const auto& [purpose, reply] : pairs) {
      if (purpose.kind != Kind::dependency_download || !purpose.version) continue;
      if (reply_failed(reply)) {
        keep_recorded_dependency(purpose.project);
      } else {
        accept_dependency_version(purpose.project, *purpose.version);
      }
    }
    return plan_dependency_lookups();
  }

  ModPlanStep finish_mod_plan() {
    ModInstallPlan plan;
    NameCursor cursor = name_cursor(p_.folder_jars);
    while (auto name = next_stale_jar_name(cursor, p_.keep_names, p_.modpack_files, p_.managed_names)) {
      plan.remove.push_back(std::move(*name));
    }
    plan.installed = std::move(p_.installed);
    plan.failed = std::move(p_.failed);
    plan.folder = std::move(p_.folder);
    plan.stale = std::move(p_.stale);
    plan.records = std::move(p_.records);
    return plan;
  }

  ModPlanner p_;
};

}  // namespace

std::string json_string_array_text(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    json::append_quoted(text, items[i]);
  }
  text += ']';
  return text;
}

std::string project_versions_request(std::string_view api_base, std::string_view project, std::string_view mc_version,
                                     std::string_view loader) {
  return fmt::format("{}/project/{}/version?game_versions={}&loaders={}", api_base, percent_encode(project),
                     percent_encode(json_string_array_text({std::string(mc_version)})),
                     percent_encode(json_string_array_text({std::string(loader)})));
}

std::vector<ModEntry> parse_mod_entries(const std::vector<std::string>& entries,
                                        const std::set<std::string>& excluded) {
  std::vector<ModEntry> parsed;
  for (std::string_view text : entries) {
    const std::size_t colon = text.find(':');
    const std::string_view project_part = colon == std::string_view::npos ? text : text.substr(0, colon);
    const std::string_view version_part = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    std::string project = unicode::to_ascii_lower(unicode::trim_white_space(project_part));
    if (project.empty() || excluded.contains(project)) continue;
    parsed.push_back({std::move(project), std::string(unicode::trim_white_space(version_part))});
  }
  return parsed;
}

ModPlanStep plan_mod_installs(ModPlanInput input) {
  ModPlanner planner;
  std::set<std::string> excluded;
  for (const std::string& entry : split_entry_list(input.excluded)) excluded.insert(unicode::to_ascii_lower(entry));
  planner.entries = parse_mod_entries(split_entry_list(input.projects), excluded);

  for (const auto& [key, record] : input.recorded) {
    if (auto name = last_nonempty_segment(record.file_path)) planner.managed_names.insert(std::move(*name));
  }
  planner.managed_names.insert(input.modpack_files.begin(), input.modpack_files.end());

  const bool paper_family = input.loader == "paper" || input.loader == "spigot" || input.loader == "bukkit";
  planner.query_loader = input.loader == "spigot" || input.loader == "bukkit" ? "paper" : input.loader;
  planner.folder = paper_family ? "plugins" : "mods";

  std::set<std::string> stale;
  for (const auto& [key, record] : input.recorded) {
    if (auto path = previous_loader_mod_path(planner.folder, record.file_path)) stale.insert(std::move(*path));
  }
  planner.stale.assign(stale.begin(), stale.end());

  planner.folder_jars.insert(input.folder_jars.begin(), input.folder_jars.end());
  planner.modpack_files.insert(input.modpack_files.begin(), input.modpack_files.end());
  planner.installed_ids.insert(input.modpack_projects.begin(), input.modpack_projects.end());
  planner.loader = std::move(input.loader);
  planner.mc_version = std::move(input.mc_version);
  planner.recorded = std::move(input.recorded);
  planner.no_auto_fix = input.no_auto_fix;
  planner.api_base = std::move(input.api_base);
  planner.phase = PlanPhase::lookup;
  return ModPlanRun(std::move(planner)).start();
}

ModPlanStep resolve_mod_versions(ModPlanner planner, const std::vector<PlannerReply>& replies) {
  return ModPlanRun(std::move(planner)).resolve(replies);
}

}  // namespace vantrel::core::minecraft
