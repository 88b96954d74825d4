// The modpack planner over a pack of 250 projects and 40 override jars through all four
// phases (hash lookup, project batches, override jar searches, dependency searches), its
// answers JSON texts parsed as the installer would parse them; beside it, the time to parse
// those texts alone. And the override pattern matcher: a pattern whose stars would make a
// length-by-length search explode, and typical patterns beside glibc's fnmatch.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/modpack/glob_match.hpp"
#include "core/minecraft/modpack/modpack_planner.hpp"

namespace {

namespace mc = vantrel::core::minecraft;
namespace json = vantrel::core::json;

constexpr int kProjects = 250;
constexpr int kOverrideJars = 40;

std::string scripted_hash_of(int i) {
  std::string hash = std::to_string(i);
  return std::string(128 - hash.size(), 'f') + hash;
}

struct ScriptedPack {
  mc::ModpackFilesInput input;
  std::map<std::string, std::string> texts;  // address to answer text; batches share one
  std::string batch_answer;
  std::string empty_search = R"({"hits":[],"offset":0,"limit":1,"total_hits":0})";

  ScriptedPack() {
    const std::string base(mc::modrinth_api_base);
    nlohmann::json hash_answer = nlohmann::json::object();
    nlohmann::json projects = nlohmann::json::array();
    for (int i = 0; i < kProjects; ++i) {
      const std::string project = "PRJ" + std::to_string(10000 + i);
      const std::string file = "mod-" + std::to_string(i) + ".jar";
      input.files.push_back(
          {"mods/" + file, scripted_hash_of(i),
           "https://cdn.modrinth.com/data/" + project + "/versions/v" + std::to_string(i) + "/" + file, std::nullopt,
           std::nullopt});
      nlohmann::json deps = nlohmann::json::array();
      deps.push_back({{"project_id", "PRJ" + std::to_string(10000 + (i * 7 + 1) % kProjects)},
                      {"dependency_type", "required"},
                      {"version_id", nullptr}});
      hash_answer[scripted_hash_of(i)] = {
          {"id", fmt::format("v{}", i)}, {"project_id", project},
          {"name", "Release"},           {"version_type", "release"},
          {"dependencies", deps},        {"files", {{{"url", input.files.back().url.value()}, {"filename", file}}}}};
      projects.push_back({{"id", project},
                          {"slug", "mod-" + std::to_string(i)},
                          {"server_side", i % 10 == 0 ? "unsupported" : "optional"},
                          {"client_side", "required"}});
    }
    for (int i = 0; i < kOverrideJars; ++i) {
      const std::string id = "override" + std::to_string(i);
      const mc::ModSide side = i % 4 == 0 ? mc::ModSide::client : mc::ModSide::server_or_any;
      input.override_jars.push_back({id + ".jar", scripted_hash_of(1000 + i), std::nullopt, std::nullopt,
                                     mc::ModJarInfo{{"library" + std::to_string(i % 8)}, id, side}});
      texts[base + "/search?query=" + id + "&limit=1"] =
          R"({"hits":[{"project_type":"mod","slug":")" + id + R"(","project_id":"OVR)" + std::to_string(i) +
          R"(","server_side":")" + (i % 5 == 0 ? "unsupported" : "required") + R"("}]})";
    }
    for (int i = 0; i < 8; ++i) {
      texts[base + "/search?query=library" + std::to_string(i) + "&limit=1"] =
          R"({"hits":[{"project_type":"mod","slug":"library","project_id":"PRJ)" + std::to_string(10000 + i * 10) +
          R"("}]})";
    }
    texts[base + "/version_files"] = json::write_compact(hash_answer);
    batch_answer = json::write_compact(projects);
  }

  [[nodiscard]] const std::string& text_for(const std::string& url) const {
    auto found = texts.find(url);
    if (found != texts.end()) return found->second;
    return url.find("/projects?") != std::string::npos ? batch_answer : empty_search;
  }
};

const ScriptedPack& scripted_pack() {
  static const ScriptedPack pack;
  return pack;
}

void BM_PlanModpack250Projects(benchmark::State& state) {
  const ScriptedPack& pack = scripted_pack();
  std::size_t kept = 0;
  std::size_t asked = 0;
  for (auto _ : state) {
    asked = 0;
    mc::ModpackStep step = mc::lookup_modpack_files(pack.input);
    while (auto* requests = std::get_if<mc::ModpackRequests>(&step)) {
      std::vector<mc::PlannerReply> replies;
      for (const mc::PlannerRequest& request : requests->requests) {
        const auto& api = std::get<mc::PlannerRequest::Api>(request.form);
        replies.push_back({api.key, std::nullopt, *json::parse_value(pack.text_for(api.url))});
        ++asked;
      }
      step = mc::resolve_modpack_dependencies(std::move(requests->state), replies);
    }
    kept = std::get<mc::ModpackPlan>(step).kept.size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["requests"] = static_cast<double>(asked);
  if (kept == 0) state.SkipWithError("nothing kept");
}
BENCHMARK(BM_PlanModpack250Projects)->Unit(benchmark::kMillisecond);

// The same answers, as many times as the run asks for each, parsed and nothing else.
void BM_ParseModpackAnswers250Projects(benchmark::State& state) {
  const ScriptedPack& pack = scripted_pack();
  const std::string base(mc::modrinth_api_base);
  std::vector<const std::string*> asked{&pack.texts.at(base + "/version_files")};
  for (int batch = 0; batch < 3; ++batch) asked.push_back(&pack.batch_answer);
  for (const auto& [url, text] : pack.texts) {
    if (url.find("/search?") != std::string::npos) asked.push_back(&text);
  }
  for (auto _ : state) {
    for (const std::string* text : asked) {
      auto value = json::parse_value(*text);
      benchmark::DoNotOptimize(value);
    }
  }
}
BENCHMARK(BM_ParseModpackAnswers250Projects)->Unit(benchmark::kMillisecond);

void BM_GlobMatchWorstCase(benchmark::State& state) {
  const std::string text = "mods/" + std::string(2000, 'a');
  for (auto _ : state) {
    bool matched = mc::glob_match("**a**a**a**a**b", text);
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_GlobMatchWorstCase)->Unit(benchmark::kMicrosecond);

// The same pattern where the text ends in "b", so the ends agree and the stars between
// them are stepped over every byte of the middle.
void BM_GlobMatchWorstCaseMiddle(benchmark::State& state) {
  const std::string text = "mods/" + std::string(2000, 'a') + "b";
  for (auto _ : state) {
    bool matched = mc::glob_match("**a**a**a**a**b", text);
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_GlobMatchWorstCaseMiddle)->Unit(benchmark::kMicrosecond);

const std::vector<std::string>& typical_patterns() {
  static const std::vector<std::string> patterns{"config/*.toml", "mods/*.jar", "config/?ithium.json",
                                                 "kubejs/server_scripts/*.js", "options.txt"};
  return patterns;
}

const std::vector<std::string>& typical_paths() {
  static const std::vector<std::string> paths{"config/sodium-options.json",
                                              "config/lithium.json",
                                              "config/fabric/indigo-renderer.properties",
                                              "mods/sodium-fabric-0.5.3.jar",
                                              "mods/iris-1.6.11.jar",
                                              "kubejs/server_scripts/recipes.js",
                                              "kubejs/client_scripts/tooltips.js",
                                              "options.txt",
                                              "servers.dat",
                                              "config/create-common.toml",
                                              "resourcepacks/faithful.zip",
                                              "config/waystones-common.toml"};
  return paths;
}

void BM_GlobMatchTypical(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& pattern : typical_patterns()) {
      for (const std::string& path : typical_paths()) {
        bool matched = mc::glob_match(pattern, path);
        benchmark::DoNotOptimize(matched);
      }
    }
  }
}
BENCHMARK(BM_GlobMatchTypical)->Unit(benchmark::kMicrosecond);

void BM_FnmatchTypical(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& pattern : typical_patterns()) {
      for (const std::string& path : typical_paths()) {
        int matched = ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME);
        benchmark::DoNotOptimize(matched);
      }
    }
  }
}
BENCHMARK(BM_FnmatchTypical)->Unit(benchmark::kMicrosecond);

}  // namespace
