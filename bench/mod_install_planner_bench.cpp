// The mod install planner over 250 requested projects, each requiring two libraries from a
// shared pool of 60, answered from scripted Modrinth answers through every phase: lookups,
// fallbacks for ten projects without a fitting version, project batches, downloads,
// dependency lookups and dependency downloads. The answers are JSON texts parsed as a
// driver would parse them; beside it, the time to parse those same texts alone.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/minecraft/mods/mod_install_planner.hpp"

namespace {

namespace mc = vantrel::core::minecraft;
namespace json = vantrel::core::json;

constexpr int kProjects = 250;
constexpr int kPool = 60;
constexpr int kWithoutFittingVersion = 10;

std::string version_text(const std::string& id, const std::string& project_id, const std::string& file,
                         const std::vector<std::string>& dependencies) {
  std::string deps;
  for (const std::string& d : dependencies) {
    if (!deps.empty()) deps += ",";
    deps += R"({"version_id":null,"project_id":")" + d + R"(","file_name":null,"dependency_type":"required"})";
  }
  return R"({"game_versions":["1.20.1"],"loaders":["fabric"],"id":")" + id + R"(","project_id":")" + project_id +
         R"(","name":"Release","version_number":"1.0.0","changelog":"Fixes and improvements.","dependencies":[)" +
         deps +
         R"(],"date_published":"2024-01-01T00:00:00Z","downloads":1000,"version_type":"release","status":"listed",)"
         R"("featured":true,"files":[{"hashes":{"sha512":")" +
         std::string(128, 'e') + R"(","sha1":")" + std::string(40, 'a') +
         R"("},"url":"https://cdn.modrinth.com/data/)" + project_id + "/versions/" + id + "/" + file +
         R"(","filename":")" + file + R"(","primary":true,"size":123456,"file_type":null}]})";
}

struct ScriptedAnswers {
  std::map<std::string, std::string> texts;  // address to answer text
  mc::ModPlanInput input;

  ScriptedAnswers() {
    const std::string base(mc::modrinth_api_base);
    input.loader = "fabric";
    input.mc_version = "1.20.1";
    std::string projects_json = "[";
    for (int i = 0; i < kProjects; ++i) {
      const std::string slug = "mod-" + std::to_string(i);
      const std::string id = "PRJ" + std::to_string(10000 + i);
      input.projects += slug + ",";
      const std::string filtered = mc::project_versions_request(base, slug, "1.20.1", "fabric");
      if (i < kWithoutFittingVersion) {
        texts[filtered] = "[]";
        texts[base + "/project/" + slug + "/version"] = "[" + version_text("old" + id, id, slug + "-old.jar", {}) + "]";
        continue;
      }
      const std::vector<std::string> deps{"LIB" + std::to_string(i % kPool),
                                          "LIB" + std::to_string((i * 7 + 3) % kPool)};
      texts[filtered] = "[" + version_text("v" + id, id, slug + ".jar", deps) + "]";
      if (projects_json.size() > 1) projects_json += ",";
      projects_json += R"({"id":")" + id + R"(","slug":")" + slug + R"(","server_side":"optional"})";
    }
    projects_json += "]";
    for (int i = 0; i < kPool; ++i) {
      const std::string id = "LIB" + std::to_string(i);
      texts[mc::project_versions_request(base, id, "1.20.1", "fabric")] =
          "[" + version_text("v" + id, id, "lib-" + std::to_string(i) + ".jar", {}) + "]";
    }
    // Every batch answers with the whole list; the planner reads the ids it finds.
    batch_answer = projects_json;
  }

  std::string batch_answer;

  [[nodiscard]] const std::string& text_for(const std::string& url) const {
    auto found = texts.find(url);
    return found == texts.end() ? batch_answer : found->second;
  }
};

const ScriptedAnswers& answers() {
  static const ScriptedAnswers scripted;
  return scripted;
}

void BM_PlanModInstalls250Projects(benchmark::State& state) {
  const ScriptedAnswers& scripted = answers();
  std::size_t installed = 0;
  for (auto _ : state) {
    mc::ModPlanStep step = mc::plan_mod_installs(scripted.input);
    while (auto* requests = std::get_if<mc::ModPlanRequests>(&step)) {
      std::vector<mc::PlannerReply> replies;
      replies.reserve(requests->requests.size());
      for (const mc::PlannerRequest& request : requests->requests) {
        if (const auto* api = std::get_if<mc::PlannerRequest::Api>(&request.form)) {
          replies.push_back({api->key, std::nullopt, *json::parse_value(scripted.text_for(api->url))});
        } else {
          replies.push_back({mc::planner_request_key(request), std::nullopt, json::Value(true)});
        }
      }
      step = mc::resolve_mod_versions(std::move(requests->planner), replies);
    }
    installed = std::get<mc::ModInstallPlan>(step).installed.size();
    benchmark::DoNotOptimize(installed);
  }
  if (installed != kProjects - kWithoutFittingVersion) state.SkipWithError("the plan did not install every mod");
}
BENCHMARK(BM_PlanModInstalls250Projects)->Unit(benchmark::kMillisecond);

// The same answers as the run asks for them, parsed and nothing else.
void BM_ParseScriptedAnswers250Projects(benchmark::State& state) {
  const ScriptedAnswers& scripted = answers();
  std::vector<const std::string*> asked;
  for (const auto& [url, text] : scripted.texts) asked.push_back(&text);
  for (int batch = 0; batch < 3; ++batch) asked.push_back(&scripted.batch_answer);
  for (auto _ : state) {
    for (const std::string* text : asked) {
      auto value = json::parse_value(*text);
      benchmark::DoNotOptimize(value);
    }
  }
}
BENCHMARK(BM_ParseScriptedAnswers250Projects)->Unit(benchmark::kMillisecond);

}  // namespace
