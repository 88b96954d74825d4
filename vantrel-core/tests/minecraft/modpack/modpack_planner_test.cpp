#include "core/minecraft/modpack/modpack_planner.hpp"

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

const std::string kBase(modrinth_api_base);
const std::string kHashLookup = kBase + "/version_files";

std::string cdn(const std::string& name) { return "https://cdn.modrinth.com/data/P/versions/V/" + name; }

PackFile index_file(const std::string& name, const std::optional<std::string>& sha512,
                    std::optional<std::string> url = {}, std::optional<std::string> project_id = {}) {
  return {"mods/" + name, sha512, url ? url : std::optional(cdn(name)), std::move(project_id), std::nullopt};
}

PackFile override_jar(const std::string& name, std::optional<std::string> sha512, std::optional<std::string> mod_id,
                      ModSide side, std::vector<std::string> requires_ = {}) {
  return {name, std::move(sha512), std::nullopt, std::nullopt,
          ModJarInfo{std::move(requires_), std::move(mod_id), side}};
}

json::Value planner_json(std::string_view text) { return *json::parse_value(text); }

// A version object of the hash lookup's answer.
json::Value hashed_version(const std::string& project, const std::vector<std::string>& required = {}) {
  json::Value deps = json::Value::array();
  for (const std::string& id : required) deps.push_back({{"project_id", id}, {"dependency_type", "required"}});
  return {{"project_id", project}, {"dependencies", deps}};
}

std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Modrinth as a table keyed by address; unknown addresses fail.
struct ScriptedApi {
  std::map<std::string, json::Value> answers;
  std::vector<std::vector<PlannerRequest::Api>> steps;
  std::function<void(std::vector<PlannerReply>&)> rearrange;

  ModpackPlan run(ModpackFilesInput input) {
    ModpackStep step = lookup_modpack_files(std::move(input));
    while (auto* requests = std::get_if<ModpackRequests>(&step)) {
      std::vector<PlannerReply> replies;
      steps.emplace_back();
      for (const PlannerRequest& request : requests->requests) {
        const auto& api = std::get<PlannerRequest::Api>(request.form);
        steps.back().push_back(api);
        auto found = answers.find(api.url);
        if (found == answers.end()) {
          replies.push_back({api.key, "api.modrinth.com could not be reached.", std::nullopt});
        } else {
          replies.push_back({api.key, std::nullopt, found->second});
        }
      }
      if (rearrange) rearrange(replies);
      step = resolve_modpack_dependencies(std::move(requests->state), replies);
      if (steps.size() > 4) {
        ADD_FAILURE() << "more than four batches";
        return {};
      }
    }
    return std::get<ModpackPlan>(std::move(step));
  }
};

ModpackFilesInput input(std::vector<PackFile> files, std::vector<PackFile> jars = {}) {
  ModpackFilesInput in;
  in.files = std::move(files);
  in.override_jars = std::move(jars);
  return in;
}

TEST(ModpackPlanner, WithoutDigestsThePlanComesAtOnceAndAddressesAreJudged) {
  ScriptedApi api;
  auto in = input({
      index_file("a.jar", std::nullopt),
      index_file("sub.jar", std::nullopt, "https://cdn.modrinth.com.evil.example/sub.jar"),
      index_file("http.jar", std::nullopt, "http://cdn.modrinth.com/http.jar"),
      index_file("none.jar", std::nullopt, std::nullopt),
      index_file("OptiFine.jar", std::nullopt, "https://github.com/o/r/OptiFine.jar"),
      index_file("excluded.jar", std::nullopt),
  });
  in.files[3].url.reset();
  in.exclude_files = ", ,optifine,\n mods/excl ";
  ModpackPlan plan = api.run(in);
  EXPECT_TRUE(api.steps.empty());
  EXPECT_EQ(plan.downloads,
            (std::vector<ModpackDownload>{{cdn("a.jar"), "mods/a.jar"},
                                          {"https://github.com/o/r/OptiFine.jar", "mods/OptiFine.jar"}}));
  EXPECT_EQ(plan.kept, (std::vector<std::string>{"mods/a.jar", "mods/OptiFine.jar"}));
  EXPECT_EQ(plan.excluded, std::vector<std::string>{"mods/excluded.jar"});
  EXPECT_EQ(plan.messages, (std::vector<std::string>{
                               "Skipping mods/sub.jar: it has no download address Vantrel accepts.",
                               "Skipping mods/http.jar: it has no download address Vantrel accepts.",
                               "Skipping mods/none.jar: it has no download address Vantrel accepts.",
                               "Excluding mods/excluded.jar (MODRINTH_EXCLUDE_FILES)",
                           }));

  // From a local pack any https host goes, http still does not; an entry's exact case counts.
  in.local_pack = true;
  in.exclude_files = "mods/Opti";
  plan = api.run(in);
  EXPECT_EQ(plan.kept, (std::vector<std::string>{"mods/a.jar", "mods/sub.jar", "mods/excluded.jar"}));
  EXPECT_EQ(plan.excluded, std::vector<std::string>{"mods/OptiFine.jar"});
}

TEST(ModpackPlanner, OneHashLookupOfTheSortedDistinctDigests) {
  ScriptedApi api;
  (void)api.run(input({index_file("b.jar", "bbb"), index_file("a.jar", "aaa"), index_file("a2.jar", "aaa")},
                      {override_jar("o.jar", "ccc", "o", ModSide::server_or_any),
                       override_jar("p.jar", std::nullopt, {}, ModSide::undetermined)}));
  ASSERT_FALSE(api.steps.empty());
  ASSERT_EQ(api.steps[0].size(), 1u);
  const auto& request = api.steps[0][0];
  EXPECT_EQ(request.key, "p1");
  EXPECT_EQ(request.url, kHashLookup);
  EXPECT_EQ(request.body, planner_json(R"({"hashes":["aaa","bbb","ccc"],"algorithm":"sha512"})"));
}

TEST(ModpackPlanner, ProjectsAreLookedUpInBatchesOfAHundred) {
  ScriptedApi api;
  std::vector<PackFile> files;
  json::Value answer = json::Value::object();
  for (int i = 0; i < 250; ++i) {
    const std::string hash = "h" + std::to_string(i);
    files.push_back(index_file("m" + std::to_string(i) + ".jar", hash));
    answer[hash] = hashed_version("PRJ" + std::to_string(1000 + i));
  }
  files.push_back(index_file("twin.jar", "twin"));
  answer["twin"] = hashed_version("PRJ1000");
  api.answers[kHashLookup] = answer;
  (void)api.run(input(files));
  ASSERT_GE(api.steps.size(), 2u);
  std::vector<std::string> keys;
  std::vector<std::size_t> sizes;
  std::set<std::string> ids;
  for (const auto& request : api.steps[1]) {
    keys.push_back(request.key);
    ASSERT_TRUE(request.url.starts_with(kBase + "/projects?ids=")) << request.url;
    const auto chunk = planner_json(decode(request.url.substr(kBase.size() + 14))).get<std::vector<std::string>>();
    sizes.push_back(chunk.size());
    ids.insert(chunk.begin(), chunk.end());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"p2", "p3", "p4"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(ids.size(), 250u);
}

TEST(ModpackPlanner, ClientOnlyProjectsAreLeftOutUnlessServerModsNeedThem) {
  ScriptedApi api;
  api.answers[kHashLookup] = json::Value{
      {"h-server", hashed_version("SRV", {"LIBC"})},
      {"h-libc", hashed_version("LIBC")},
      {"h-zoom", hashed_version("ZOOM", {"ZLIB"})},
      {"h-zlib", hashed_version("ZLIB")},
      {"h-menu", hashed_version("MENU")},
      {"h-other", hashed_version("OTHER")},
  };
  const json::Value projects =
      planner_json(R"([{"id":"LIBC","server_side":"unsupported"},{"id":"ZOOM","server_side":"unsupported"},
    {"id":"ZLIB","server_side":"unsupported"},{"id":"OTHER","server_side":"optional"},{"id":"LIBC","server_side":"unsupported"}])");
  api.answers[kBase +
              "/projects?ids=%5B%22LIBC%22%2C%22MENU%22%2C%22OTHER%22%2C%22SRV%22%2C%22ZLIB%22%2C%22ZOOM%22%5D"] =
      projects;
  ModpackPlan plan = api.run(
      input({index_file("server.jar", "h-server"), index_file("libc.jar", "h-libc"), index_file("zoom.jar", "h-zoom"),
             index_file("zlib.jar", "h-zlib"), index_file("menu.jar", "h-menu"), index_file("other.jar", "h-other")}));
  EXPECT_EQ(plan.messages, (std::vector<std::string>{"Excluding 2 client-only mods; keeping 1 that server mods require",
                                                     "Excluding client-only mod: mods/zoom.jar",
                                                     "Excluding client-only mod: mods/zlib.jar"}));
  EXPECT_EQ(plan.excluded, (std::vector<std::string>{"mods/zoom.jar", "mods/zlib.jar"}));
  EXPECT_EQ(plan.kept_client_only, std::vector<std::string>{"mods/libc.jar"});
  EXPECT_EQ(plan.kept_projects, (std::vector<std::string>{"LIBC", "MENU", "OTHER", "SRV"}));
  EXPECT_EQ(plan.kept,
            (std::vector<std::string>{"mods/server.jar", "mods/libc.jar", "mods/menu.jar", "mods/other.jar"}));
}

TEST(ModpackPlanner, WhatTheHashLookupTeachesAndWhatItCannot) {
  struct Case {
    std::string name;
    std::optional<json::Value> hash_answer;  // none: the lookup fails
    std::optional<json::Value> project_answer;
    std::vector<std::string> kept;
    std::size_t batches;
  };
  const std::string batch = kBase + "/projects?ids=%5B%22ZOOM%22%5D";
  const std::vector<Case> cases = {
      {"a failed hash lookup excludes nothing as client-only",
       std::nullopt,
       std::nullopt,
       {"mods/zoom.jar", "mods/unknown.jar"},
       1},
      {"an answer that is no object counts as none",
       planner_json("[1]"),
       std::nullopt,
       {"mods/zoom.jar", "mods/unknown.jar"},
       1},
      {"an empty object is an answer, and then nothing is asked",
       json::Value::object(),
       std::nullopt,
       {"mods/zoom.jar", "mods/unknown.jar"},
       1},
      {"a failed project batch leaves projects server-side",
       json::Value{{"h-zoom", hashed_version("ZOOM")}},
       std::nullopt,
       {"mods/zoom.jar", "mods/unknown.jar"},
       2},
      {"a client-only project goes",
       json::Value{{"h-zoom", hashed_version("ZOOM")}, {"h-unknown", planner_json(R"({"project_id":null})")}},
       planner_json(R"([{"id":"ZOOM","server_side":"unsupported"}])"),
       {"mods/unknown.jar"},
       2},
  };
  for (const Case& c : cases) {
    ScriptedApi api;
    if (c.hash_answer) api.answers[kHashLookup] = *c.hash_answer;
    if (c.project_answer) api.answers[batch] = *c.project_answer;
    const ModpackPlan plan = api.run(input({index_file("zoom.jar", "h-zoom"), index_file("unknown.jar", "h-unknown")}));
    EXPECT_EQ(plan.kept, c.kept) << c.name;
    EXPECT_EQ(api.steps.size(), c.batches) << c.name;
  }
}

TEST(ModpackPlanner, OnlyRequiredDependenciesWithAProjectCount) {
  ScriptedApi api;
  api.answers[kHashLookup] = planner_json(R"({
    "h-srv": {"project_id":"SRV","dependencies":[
      {"project_id":"CAPS","dependency_type":"Required"},
      {"project_id":null,"version_id":"x","dependency_type":"required"},
      {"project_id":"OPT","dependency_type":"optional"}]},
    "h-caps": {"project_id":"CAPS"},
    "h-opt": {"project_id":"OPT"}})");
  api.answers[kBase + "/projects?ids=%5B%22CAPS%22%2C%22OPT%22%2C%22SRV%22%5D"] =
      planner_json(R"([{"id":"CAPS","server_side":"unsupported"},{"id":"OPT","server_side":"unsupported"}])");
  const ModpackPlan plan = api.run(
      input({index_file("srv.jar", "h-srv"), index_file("caps.jar", "h-caps"), index_file("opt.jar", "h-opt")}));
  EXPECT_EQ(plan.kept, std::vector<std::string>{"mods/srv.jar"});
  EXPECT_EQ(plan.messages.front(), "Excluding 2 client-only mods");
}

TEST(ModpackPlanner, OverrideJarsAreIdentifiedByMetadataAndSearch) {
  ScriptedApi api;
  api.answers[kHashLookup] = json::Value{{"h-known", hashed_version("KNOWN", {})}};
  api.answers[kBase + "/projects?ids=%5B%22KNOWN%22%5D"] = json::Value::array();
  const std::string search = kBase + "/search?query=";
  api.answers[search + "sodium_extra&limit=1"] = planner_json(
      R"({"hits":[{"project_type":"mod","slug":"sodium-extra","project_id":"SE","server_side":"unsupported"}]})");
  api.answers[search + "menus&limit=1"] =
      planner_json(R"({"hits":[{"project_type":"modpack","slug":"menus","server_side":"unsupported"}]})");
  api.answers[search + "other&limit=1"] =
      planner_json(R"({"hits":[{"project_type":"mod","slug":"not-other","server_side":"unsupported"}]})");
  api.answers[search + "lib-a&limit=1"] =
      planner_json(R"({"hits":[{"project_type":"mod","slug":"whatever","project_id":"LIBA"}]})");
  api.answers[search + "lib-b&limit=1"] = planner_json(R"({"hits":[]})");

  const ModpackPlan plan = api.run(
      input({}, {
                    override_jar("client.jar", std::nullopt, "client", ModSide::client, {"never-asked"}),
                    override_jar("extra.jar", "h-extra", "sodium_extra", ModSide::undetermined, {"never-asked-either"}),
                    override_jar("menus.jar", std::nullopt, "menus", ModSide::server_or_any, {"lib-a"}),
                    override_jar("other.jar", std::nullopt, "other", ModSide::server_or_any, {"lib-a", "lib-b"}),
                    override_jar("noid.jar", std::nullopt, std::nullopt, ModSide::server_or_any),
                    PackFile{"nojar.jar", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                    override_jar("known.jar", "h-known", "known", ModSide::server_or_any, {"lib-b"}),
                }));
  ASSERT_EQ(api.steps.size(), 4u);
  std::vector<std::string> searched;
  for (const auto& request : api.steps[2]) searched.push_back(request.url.substr(search.size()));
  EXPECT_EQ(searched, (std::vector<std::string>{"sodium_extra&limit=1", "menus&limit=1", "other&limit=1"}));
  searched.clear();
  for (const auto& request : api.steps[3]) searched.push_back(request.url.substr(search.size()));
  EXPECT_EQ(searched, (std::vector<std::string>{"lib-a&limit=1", "lib-b&limit=1"}));

  EXPECT_EQ(plan.excluded_overrides, (std::vector<std::string>{"client.jar", "extra.jar"}));
  EXPECT_EQ(plan.kept, (std::vector<std::string>{"menus.jar", "other.jar", "noid.jar", "nojar.jar", "known.jar"}));
  EXPECT_EQ(plan.messages, (std::vector<std::string>{"Excluding override client.jar (client-only)",
                                                     "Excluding override extra.jar (client-only)"}));
}

TEST(ModpackPlanner, OverrideExclusionsAreMatchedUnderMods) {
  for (const auto& [patterns, excluded] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"mods/*.jar", {"x.jar", "client.jar"}},
           {"*.jar", {"client.jar"}},
           {"mods/**/x.jar", {"client.jar"}},
           {"config/*,\n mods/x?jar ", {"x.jar", "client.jar"}},
       }) {
    ScriptedApi api;
    api.answers[kHashLookup] = json::Value::object();
    auto in = input({}, {override_jar("x.jar", "h-x", std::nullopt, ModSide::server_or_any),
                         override_jar("client.jar", "h-c", "c", ModSide::client)});
    in.overrides_exclusions = patterns;
    const ModpackPlan plan = api.run(in);
    EXPECT_EQ(plan.excluded_overrides, excluded) << patterns;
    // Only the client-only jar's earlier copy goes: a jar the user excluded keeps the
    // file the server has under its name.
    EXPECT_EQ(plan.excluded,
              (patterns == "mods/*.jar" ? std::vector<std::string>{} : std::vector<std::string>{"client.jar"}))
        << patterns;
    if (patterns == "mods/*.jar") {
      EXPECT_EQ(plan.messages,
                (std::vector<std::string>{"Excluding override x.jar (MODRINTH_OVERRIDES_EXCLUSIONS)",
                                          "Excluding override client.jar (MODRINTH_OVERRIDES_EXCLUSIONS)"}));
    }
  }
}

TEST(ModpackPlanner, UnknownReplyKeysAndRepliesWithoutValueTeachNothing) {
  ScriptedApi api;
  api.answers[kHashLookup] = json::Value{{"h-zoom", hashed_version("ZOOM")}};
  api.rearrange = [](std::vector<PlannerReply>& replies) {
    for (PlannerReply& reply : replies) {
      if (reply.key == "p2") reply = {"p2", std::nullopt, std::nullopt};
    }
    replies.push_back({"p9", std::nullopt, planner_json(R"([{"id":"ZOOM","server_side":"unsupported"}])")});
  };
  const ModpackPlan plan = api.run(input({index_file("zoom.jar", "h-zoom")}));
  EXPECT_EQ(plan.kept, std::vector<std::string>{"mods/zoom.jar"});
  EXPECT_EQ(plan.kept_projects, std::vector<std::string>{"ZOOM"});
}

TEST(ModpackPlanner, ProjectNamesAreComparedByLettersAndDigits) {
  EXPECT_EQ(normalized_project_name("Sodium Extra"), "sodiumextra");
  EXPECT_EQ(normalized_project_name("sodium_extra"), normalized_project_name("sodium-extra"));
  EXPECT_EQ(normalized_project_name("Caf\xc3\xa9.Mod-2"), "cafmod2");
}

}  // namespace
}  // namespace vantrel::core::minecraft
