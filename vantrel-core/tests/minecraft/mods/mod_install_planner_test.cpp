#include "core/minecraft/mods/mod_install_planner.hpp"

#include <algorithm>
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

std::string versions_url(const std::string& project, const std::string& loader = "fabric") {
  return project_versions_request(kBase, project, "1.20.1", loader);
}
std::string all_versions_url(const std::string& project) { return kBase + "/project/" + project + "/version"; }

// A version object shaped like Modrinth's answers, with one file on the CDN.
json::Value version(const std::string& id, const std::string& project_id, const std::string& file,
                    const std::vector<std::string>& dependencies = {}, const std::string& type = "release") {
  json::Value deps = json::Value::array();
  for (const std::string& d : dependencies) deps.push_back({{"project_id", d}, {"dependency_type", "required"}});
  deps.push_back({{"project_id", "optional-thing"}, {"dependency_type", "optional"}});
  return {{"id", id},
          {"project_id", project_id},
          {"version_type", type},
          {"dependencies", deps},
          {"files",
           {{{"url", "https://cdn.modrinth.com/data/" + project_id + "/versions/" + id + "/" + file},
             {"filename", file},
             {"primary", true},
             {"hashes", {{"sha1", std::string(40, 'a')}}}}}}};
}
json::Value list(std::vector<json::Value> versions) { return json::Value(std::move(versions)); }

// Modrinth as a table: every lookup answered by its address, downloads succeeding unless
// listed as failing. Records every step's requests.
struct ScriptedModrinth {
  std::map<std::string, json::Value> answers;
  std::set<std::string> failing;            // lookups answered with a failure
  std::set<std::string> failing_downloads;  // by address
  std::vector<std::vector<PlannerRequest>> steps;
  // Rearranges each step's replies before they are handed back.
  std::function<void(std::vector<PlannerReply>&)> shuffle;

  ModInstallPlan run(ModPlanInput input) {
    ModPlanStep step = plan_mod_installs(std::move(input));
    while (auto* requests = std::get_if<ModPlanRequests>(&step)) {
      steps.push_back(requests->requests);
      EXPECT_FALSE(requests->requests.empty());
      std::vector<PlannerReply> replies;
      for (const PlannerRequest& request : requests->requests) replies.push_back(answer(request));
      if (shuffle) shuffle(replies);
      step = resolve_mod_versions(std::move(requests->planner), replies);
      if (steps.size() > 50) {
        ADD_FAILURE() << "the planner does not end";
        return {};
      }
    }
    return std::get<ModInstallPlan>(std::move(step));
  }

  PlannerReply answer(const PlannerRequest& request) const {
    if (const auto* api = std::get_if<PlannerRequest::Api>(&request.form)) {
      if (failing.contains(api->url)) return {api->key, "api.modrinth.com could not be reached.", std::nullopt};
      auto found = answers.find(api->url);
      if (found == answers.end())
        return {api->key, "api.modrinth.com does not have a file this needs (HTTP 404).", std::nullopt};
      return {api->key, std::nullopt, found->second};
    }
    const auto& download = std::get<PlannerRequest::Download>(request.form);
    if (failing_downloads.contains(download.url)) return {download.key, "The download was interrupted.", std::nullopt};
    return {download.key, std::nullopt, json::Value(true)};
  }

  [[nodiscard]] std::vector<std::string> urls() const {
    std::vector<std::string> all;
    for (const auto& step : steps) {
      for (const auto& request : step) {
        std::visit([&](const auto& form) { all.push_back(form.url); }, request.form);
      }
    }
    return all;
  }
  [[nodiscard]] std::vector<std::string> downloaded_files() const {
    std::vector<std::string> files;
    for (const auto& step : steps) {
      for (const auto& request : step) {
        if (const auto* d = std::get_if<PlannerRequest::Download>(&request.form)) files.push_back(d->file_name);
      }
    }
    return files;
  }
};

ModPlanInput input(std::string projects, std::string loader = "fabric") {
  ModPlanInput in;
  in.loader = std::move(loader);
  in.mc_version = "1.20.1";
  in.projects = std::move(projects);
  return in;
}

ModRecord record(const std::string& version_id, const std::string& file_path, const std::string& mc = "1.20.1",
                 const std::string& loader = "fabric") {
  return {version_id, mc, loader, file_path};
}

TEST(ModInstallPlanner, AddressesAndEntries) {
  EXPECT_EQ(json_string_array_text({"1.20.1"}).size(), 10u);
  EXPECT_EQ(json_string_array_text({"a\"b", "c"}), R"(["a\"b","c"])");
  EXPECT_EQ(versions_url("sodium"),
            kBase + "/project/sodium/version?game_versions=%5B%221.20.1%22%5D&loaders=%5B%22fabric%22%5D");

  const std::vector<ModEntry> entries =
      parse_mod_entries({" Sodium:AbC ", "x:", "LITHIUM", "iris", "sodium", "", " :v", "gone:1"}, {"gone"});
  EXPECT_EQ(entries,
            (std::vector<ModEntry>{{"sodium", "AbC"}, {"x", ""}, {"lithium", ""}, {"iris", ""}, {"sodium", ""}}));

  ScriptedModrinth modrinth;
  auto in = input("sodium, lithium\niris\nSodium:AbC, x:, SODIUM-extra");
  in.excluded = "SODIUM,  sodium-extra\n";
  (void)modrinth.run(in);
  ASSERT_FALSE(modrinth.steps.empty());
  std::vector<std::string> keys;
  std::vector<std::string> urls;
  for (const auto& request : modrinth.steps[0]) {
    keys.push_back(planner_request_key(request));
    urls.push_back(std::get<PlannerRequest::Api>(request.form).url);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(urls, (std::vector<std::string>{versions_url("lithium"), versions_url("iris"), versions_url("x")}));

  ScriptedModrinth plain;
  (void)plain.run(input("sodium, lithium\niris"));
  EXPECT_EQ(std::get<PlannerRequest::Api>(plain.steps[0][0].form).url, versions_url("sodium"));
  EXPECT_EQ(plain.steps[0].size(), 3u);
}

TEST(ModInstallPlanner, InstallsAPinnedVersionWithItsDependenciesAndRecordsThem) {
  ScriptedModrinth modrinth;
  // The pinned version is taken whatever it suits.
  json::Value pinned = version("AbC", "AANobbMI", "sodium-0.5.jar", {"P7dR8mSH"});
  pinned["game_versions"] = {"1.19.2"};
  modrinth.answers[kBase + "/version/AbC"] = pinned;
  modrinth.answers[kBase + "/projects?ids=%5B%22AANobbMI%22%5D"] = json::Value::array();
  modrinth.answers[versions_url("P7dR8mSH")] = list({version("fa1", "P7dR8mSH", "fabric-api.jar")});

  const ModInstallPlan plan = modrinth.run(input("Sodium:AbC"));
  EXPECT_EQ(plan.installed, std::vector<std::string>{"sodium"});
  EXPECT_TRUE(plan.failed.empty());
  EXPECT_EQ(plan.folder, "mods");
  EXPECT_EQ(plan.records, (std::map<std::string, ModRecord>{
                              {"sodium", record("AbC", "mods/sodium-0.5.jar")},
                              {"dep:P7dR8mSH", record("fa1", "mods/fabric-api.jar")},
                          }));
  EXPECT_EQ(modrinth.downloaded_files(), (std::vector<std::string>{"sodium-0.5.jar", "fabric-api.jar"}));
  const auto& download = std::get<PlannerRequest::Download>(modrinth.steps[2][0].form);
  EXPECT_EQ(download.sha1, std::string(40, 'a'));
  EXPECT_EQ(download.url, "https://cdn.modrinth.com/data/AANobbMI/versions/AbC/sodium-0.5.jar");
}

TEST(ModInstallPlanner, ProjectsAreAskedInBatchesOfAHundredInByteOrder) {
  ScriptedModrinth modrinth;
  std::string projects;
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    const std::string slug = "mod" + std::to_string(i);
    const std::string id = "ID" + std::to_string(1000 + (i * 7919) % 250);
    ids.push_back(id);
    projects += slug + ",";
    modrinth.answers[versions_url(slug)] = list({version("v" + std::to_string(i), id, slug + ".jar")});
  }
  (void)modrinth.run(input(projects));
  ASSERT_GE(modrinth.steps.size(), 2u);
  std::vector<std::string> batched;
  std::vector<std::size_t> sizes;
  for (const auto& request : modrinth.steps[1]) {
    const std::string& url = std::get<PlannerRequest::Api>(request.form).url;
    const std::string prefix = kBase + "/projects?ids=";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    std::string encoded = url.substr(prefix.size());
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%') {
        decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += encoded[i];
      }
    }
    auto chunk = json::parse_value(decoded)->get<std::vector<std::string>>();
    sizes.push_back(chunk.size());
    batched.insert(batched.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(batched, ids);
}

TEST(ModInstallPlanner, ClientOnlyProjectsAndTheFixesSwitch) {
  for (bool no_auto_fix : {false, true}) {
    ScriptedModrinth modrinth;
    modrinth.answers[versions_url("zoomify")] = list({version("z1", "ZOOM", "zoomify.jar")});
    modrinth.answers[versions_url("lithium")] = list(
        {version("b1", "LITH", "lithium-beta.jar", {}, "beta"), version("b2", "LITH", "lithium-b2.jar", {}, "beta")});
    modrinth.answers[all_versions_url("lithium")] = list({version("b1", "LITH", "lithium-beta.jar", {}, "beta")});
    modrinth.answers[kBase + "/projects?ids=%5B%22LITH%22%2C%22ZOOM%22%5D"] =
        *json::parse_value(R"([{"id":"ZOOM","server_side":"unsupported"},{"id":"LITH","server_side":"optional"}])");
    auto in = input("zoomify, lithium");
    in.no_auto_fix = no_auto_fix;
    const ModInstallPlan plan = modrinth.run(in);
    if (no_auto_fix) {
      EXPECT_EQ(plan.installed, std::vector<std::string>{"zoomify"});
      EXPECT_EQ(plan.failed, (std::vector<FailedMod>{{"lithium", "incompatible"}}));
      for (const std::string& url : modrinth.urls()) EXPECT_EQ(url.find("/projects?"), std::string::npos) << url;
    } else {
      EXPECT_EQ(plan.installed, std::vector<std::string>{"lithium"});
      EXPECT_TRUE(plan.failed.empty());
      EXPECT_EQ(modrinth.downloaded_files(), std::vector<std::string>{"lithium-beta.jar"});
    }
  }
}

TEST(ModInstallPlanner, FailuresAreClassifiedAndAFittingEarlierInstallIsKept) {
  ScriptedModrinth modrinth;
  modrinth.failing.insert(versions_url("broken"));
  modrinth.answers[versions_url("nothing")] = json::Value::array();
  modrinth.answers[all_versions_url("nothing")] = json::Value::array();
  modrinth.answers[versions_url("old")] = json::Value::array();
  modrinth.answers[all_versions_url("old")] = list({version("o1", "OLD", "old.jar")});
  modrinth.answers[versions_url("older")] = json::Value::array();
  modrinth.answers[all_versions_url("older")] = list({version("o1", "OLDER", "older.jar")});
  modrinth.answers[versions_url("flaky")] = list({version("f2", "FLAKY", "flaky-2.jar")});
  modrinth.answers[kBase + "/projects?ids=%5B%22FLAKY%22%5D"] = json::Value::array();
  modrinth.failing_downloads.insert("https://cdn.modrinth.com/data/FLAKY/versions/f2/flaky-2.jar");

  auto in = input("broken, nothing, old, older, flaky");
  in.recorded = {{"broken", record("b0", "mods/broken.jar")},
                 {"nothing", record("n0", "mods/nothing.jar")},
                 {"old", record("o0", "mods/old.jar")},
                 {"older", record("o0", "mods/older.jar", "1.19.2")},
                 {"flaky", record("f1", "mods\\flaky-1.jar", "", "")}};
  in.folder_jars = {"broken.jar", "nothing.jar", "old.jar", "older.jar", "flaky-1.jar", "user.jar"};
  const ModInstallPlan plan = modrinth.run(in);

  EXPECT_EQ(plan.failed, (std::vector<FailedMod>{{"broken", "download_failed"},
                                                 {"nothing", "no_release_version"},
                                                 {"old", "incompatible"},
                                                 {"older", "incompatible"},
                                                 {"flaky", "download_failed"}}));
  EXPECT_TRUE(plan.installed.empty());
  EXPECT_EQ(plan.records, (std::map<std::string, ModRecord>{{"broken", in.recorded.at("broken")},
                                                            {"nothing", in.recorded.at("nothing")},
                                                            {"old", in.recorded.at("old")},
                                                            {"flaky", in.recorded.at("flaky")}}));
  // The record made for another Minecraft version does not fit: its jar goes.
  EXPECT_EQ(plan.remove, std::vector<std::string>{"older.jar"});
  // No fallback for a project whose lookup failed.
  for (const std::string& url : modrinth.urls()) EXPECT_NE(url, all_versions_url("broken"));
}

TEST(ModInstallPlanner, PaperFamilyServersUsePluginsAndOtherLoaderWordsMods) {
  struct Case {
    std::string loader;
    std::string query_loader;
    std::string folder;
  };
  const Case cases[] = {{"spigot", "paper", "plugins"},
                        {"bukkit", "paper", "plugins"},
                        {"paper", "paper", "plugins"},
                        {"Paper", "Paper", "mods"},
                        {"neoforge", "neoforge", "mods"}};
  for (const Case& c : cases) {
    ScriptedModrinth modrinth;
    modrinth.answers[versions_url("luckperms", c.query_loader)] = list({version("l1", "LUCK", "LuckPerms.jar")});
    modrinth.answers[kBase + "/projects?ids=%5B%22LUCK%22%5D"] = json::Value::array();
    auto in = input("luckperms", c.loader);
    in.recorded = {{"old", record("x", "mods/old.jar", "1.20.1", c.loader)},
                   {"older", record("y", "plugins/older.jar", "1.20.1", c.loader)}};
    const ModInstallPlan plan = modrinth.run(in);
    EXPECT_EQ(plan.folder, c.folder) << c.loader;
    EXPECT_EQ(plan.installed, std::vector<std::string>{"luckperms"}) << c.loader;
    EXPECT_EQ(plan.records.at("luckperms"), record("l1", c.folder + "/LuckPerms.jar", "1.20.1", c.loader));
    EXPECT_EQ(plan.stale, std::vector<std::string>{c.folder == "mods" ? "plugins/older.jar" : "mods/old.jar"});
  }
}

TEST(ModInstallPlanner, NoProjectsRemovesWhatTheSystemInstalledExceptThePacksFiles) {
  ScriptedModrinth modrinth;
  auto in = input(" , \n");
  in.recorded = {{"b", record("1", "mods/b.jar")},
                 {"a", record("2", "mods/A.JAR")},
                 {"p", record("3", "mods/pack.jar")},
                 {"gone", record("4", "mods/gone.jar")}};
  in.modpack_files = {"pack.jar", "packonly.jar"};
  in.folder_jars = {"b.jar", "A.JAR", "pack.jar", "packonly.jar", "user.jar", "notes.txt"};
  const ModInstallPlan plan = modrinth.run(in);
  EXPECT_TRUE(modrinth.steps.empty());
  EXPECT_EQ(plan.remove, (std::vector<std::string>{"A.JAR", "b.jar"}));
  EXPECT_TRUE(plan.records.empty());
  EXPECT_TRUE(plan.installed.empty());
}

TEST(ModInstallPlanner, CurrentInstallsAreKeptAndTheirDependenciesFollowedOnce) {
  ScriptedModrinth modrinth;
  // sodium is current; it needs fabric-api, which the request also names; indium needs
  // sodium and the excluded "lithium" project.
  modrinth.answers[versions_url("sodium")] = list({version("s5", "SODI", "sodium.jar", {"FAPI"})});
  modrinth.answers[versions_url("fabric-api")] = list({version("fa1", "FAPI", "fabric-api.jar")});
  modrinth.answers[versions_url("indium")] = list({version("i1", "INDI", "indium.jar", {"SODI", "LITH"})});
  modrinth.answers[versions_url("LITH")] = list({version("l1", "LITH", "lithium.jar")});
  modrinth.answers[kBase + "/projects?ids=%5B%22FAPI%22%2C%22INDI%22%2C%22SODI%22%5D"] = json::Value::array();

  auto in = input("sodium, fabric-api, indium");
  in.excluded = "lithium";
  in.recorded = {{"sodium", record("s5", "mods/sodium.jar")}};
  in.folder_jars = {"sodium.jar"};
  const ModInstallPlan plan = modrinth.run(in);

  EXPECT_EQ(plan.installed, (std::vector<std::string>{"sodium", "fabric-api", "indium"}));
  EXPECT_EQ(modrinth.downloaded_files(), (std::vector<std::string>{"fabric-api.jar", "indium.jar", "lithium.jar"}));
  const std::vector<std::string> urls = modrinth.urls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), versions_url("FAPI")), 0);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), versions_url("SODI")), 0);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), versions_url("LITH")), 1);
  EXPECT_EQ(plan.records.at("sodium"), record("s5", "mods/sodium.jar"));
  EXPECT_EQ(plan.records.at("dep:LITH"), record("l1", "mods/lithium.jar"));
  EXPECT_TRUE(plan.remove.empty());
}

TEST(ModInstallPlanner, AFailingDependencyKeepsItsInstalledJarUntilAReplacementIsInPlace) {
  // Three libraries needed by the requested mods fail in three ways; one that nothing
  // needs any more still goes.
  ScriptedModrinth modrinth;
  modrinth.answers[versions_url("app")] = list({version("a2", "APP", "app-2.jar", {"LOOK", "NONE", "DOWN"})});
  modrinth.answers[kBase + "/projects?ids=%5B%22APP%22%5D"] = json::Value::array();
  modrinth.failing.insert(versions_url("LOOK"));
  modrinth.answers[versions_url("NONE")] = json::Value::array();
  modrinth.answers[versions_url("DOWN")] = list({version("d2", "DOWN", "down-2.jar")});
  modrinth.failing_downloads.insert("https://cdn.modrinth.com/data/DOWN/versions/d2/down-2.jar");

  auto in = input("app");
  in.recorded = {{"app", record("a1", "mods/app-1.jar")},
                 {"dep:LOOK", record("l1", "mods/look.jar")},
                 {"dep:NONE", record("n1", "mods/none.jar")},
                 {"dep:DOWN", record("d1", "mods/down-1.jar")},
                 {"dep:UNUSED", record("u1", "mods/unused.jar")}};
  in.folder_jars = {"app-1.jar", "look.jar", "none.jar", "down-1.jar", "unused.jar"};
  const ModInstallPlan plan = modrinth.run(in);

  EXPECT_EQ(plan.installed, std::vector<std::string>{"app"});
  EXPECT_EQ(plan.remove, (std::vector<std::string>{"app-1.jar", "unused.jar"}));
  EXPECT_EQ(plan.records, (std::map<std::string, ModRecord>{{"app", record("a2", "mods/app-2.jar")},
                                                            {"dep:LOOK", in.recorded.at("dep:LOOK")},
                                                            {"dep:NONE", in.recorded.at("dep:NONE")},
                                                            {"dep:DOWN", in.recorded.at("dep:DOWN")}}));
}

TEST(ModInstallPlanner, WhatTheModpackProvidesIsNeverPlannedAgain) {
  ScriptedModrinth modrinth;
  modrinth.answers[versions_url("sodium")] = list({version("s5", "AANobbMI", "sodium.jar", {"P7dR8mSH"})});
  modrinth.answers[versions_url("P7dR8mSH")] = list({version("fa9", "P7dR8mSH", "fabric-api-9.jar")});
  modrinth.answers[kBase + "/projects?ids=%5B%22AANobbMI%22%5D"] = json::Value::array();
  auto in = input("sodium");
  in.modpack_projects = {"P7dR8mSH"};
  in.modpack_files = {"fabric-api-1.jar"};
  in.folder_jars = {"fabric-api-1.jar"};
  const ModInstallPlan plan = modrinth.run(in);
  EXPECT_EQ(plan.installed, std::vector<std::string>{"sodium"});
  for (const std::string& url : modrinth.urls()) EXPECT_EQ(url.find("P7dR8mSH"), std::string::npos) << url;
  EXPECT_EQ(modrinth.downloaded_files(), std::vector<std::string>{"sodium.jar"});
  EXPECT_TRUE(plan.remove.empty());
}

TEST(ModInstallPlanner, RepliesInAnyOrderFillTheListsInReplyOrderAndUnknownKeysAreIgnored) {
  ScriptedModrinth modrinth;
  for (std::string name : {"a", "b", "c", "d"}) {
    modrinth.answers[versions_url(name)] = list({version(name + "1", "ID" + name, name + ".jar")});
  }
  modrinth.failing.insert(versions_url("c"));
  modrinth.failing.insert(versions_url("d"));
  modrinth.answers[kBase + "/projects?ids=%5B%22IDa%22%2C%22IDb%22%5D"] = json::Value::array();
  modrinth.shuffle = [](std::vector<PlannerReply>& replies) {
    std::reverse(replies.begin(), replies.end());
    replies.push_back({"s999", std::nullopt, json::Value::array()});
  };
  const ModInstallPlan plan = modrinth.run(input("a, b, c, d"));
  // Lookups answered d, c, b, a: b's download is asked first; downloads answered a, b.
  ASSERT_EQ(modrinth.downloaded_files(), (std::vector<std::string>{"b.jar", "a.jar"}));
  EXPECT_EQ(plan.installed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(plan.failed, (std::vector<FailedMod>{{"d", "download_failed"}, {"c", "download_failed"}}));
}

}  // namespace
}  // namespace vantrel::core::minecraft
