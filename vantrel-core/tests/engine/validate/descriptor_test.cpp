#include "core/engine/validate/descriptor.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;
using testing::game_with;
using testing::Lines;

TEST(ValidateDescriptor, SoundGameHasNoFindings) {
  DescriptorReport report = validate_descriptor(game_with("{}"));
  EXPECT_EQ(report.problems, Lines{});
  EXPECT_EQ(report.warnings, Lines{});
}

// The platform rules (platform.hpp) run between the bind address and the configuration
// files.
TEST(ValidateDescriptor, PlatformRulesRunAtTheirPlaceInTheOrder) {
  expect_golden({
      // Platform rules run at their place in the order.
      {"Java out of range and never run",
       R"({"requires": {"java": {"major": 7}}})",
       {"Java 7 is not a version Vantrel can supply; this game has to ask "
        "for Java 8 to 99.",
        "this game asks the host for Java but never runs it "
        "(launch.program)."},
       {}},
      {"flag in front of a setting it does not name",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 8}],
           "platforms": {"linux-x64": {"launch": {"args": ["-p", "{setting:slots}", "-x", "{port:game}"]}}}})",
       {},
       {R"(on linux-x64 this game runs "-p" in front of "{setting:slots}", so when that setting is not set Vantrel )"
        R"(leaves out both of them. If "-p" is a flag in its own right rather than the one "slots" belongs to, give )"
        R"("slots" its own flag or a default so it is never unset.)"}},
      {"Steam download without its app",
       R"({"platforms": {"linux-x64": {"runtime": {"source": "steamcmd", "url": null, "sha256": null, "extract": )"
       R"(null, "appId": 0}}}})",
       {"this game's linux-x64 download comes from Steam and does not say "
        "which app to install (runtime.appId)."},
       {}},
      {"download source this build does not know",
       R"({"platforms": {"linux-x64": {"runtime": {"source": "torrent"}}}})",
       {"this game's linux-x64 download comes in a way this version of "
        "Vantrel does not know about. Updating Vantrel "
        "should fix it."},
       {}},
  });
}

// A placeholder that a user's own game.json gets wrong is named with the field that holds
// it, wherever the rules read a template; the same descriptor as the app's own keeps the
// sentence that blames the app.
TEST(ValidateDescriptor, AUsersUnknownPlaceholderIsNamedWithItsField) {
  struct Case {
    std::string patch;
    std::string name;   // between the braces
    std::string field;  // where it sits in game.json
    std::string text;   // the whole text that holds it
    std::string before = {};
  };
  const std::vector<Case> cases = {
      {R"({"platforms": {"linux-x64": {"launch": {"args": ["--slots", "{setting:slots}", "--name={servername}"]}}}})",
       "servername", "platforms.linux-x64.launch.args[2]", "--name={servername}"},
      {R"({"platforms": {"linux-x64": {"launch": {"env": {"A": "1", "GAME_HOME": "{serverdir}/home"}}}}})", "serverdir",
       "platforms.linux-x64.launch.env.GAME_HOME", "{serverdir}/home"},
      {R"({"config": [{"file": "a.properties", "format": "properties", "keys": {"motd": "hi"}},
                      {"file": "s.json", "format": "json", "keys": {"net.bind": "{bindaddress}"}}]})",
       "bindaddress", R"(config[1].keys["net.bind"])", "{bindaddress}"},
      {R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"},
                        {"key": "name", "label": "Name", "default": "{ServerName}"}]})",
       "ServerName", "settings[1].default", "{ServerName}",
       R"(the setting "name" has a default Vantrel cannot read: )"},
      {R"({"client": {"joinUrl": "https://play.example.com/{Host}:{port:game}"}})", "Host", "client.joinUrl",
       "https://play.example.com/{Host}:{port:game}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const descriptor::GameDescriptor game = game_with(c.patch);
    EXPECT_EQ(validate_descriptor(game, DescriptorAuthor::user).problems,
              Lines{c.before + "this game's descriptor uses \"{" + c.name + "}\" in " + c.field + " (\"" + c.text +
                    "\"), which is not a placeholder Vantrel knows. Correct it there to one that it knows "
                    "({setting:KEY}, {port:NAME}, {secret:NAME}, {extension:NAME}, {serverName}, {serverDir}, "
                    "{runtimeDir}, {bindAddress}, {host}); a \"{\" meant as text is written \"{{\"."});
    EXPECT_EQ(validate_descriptor(game).problems,
              Lines{c.before + "this game's descriptor uses \"{" + c.name + "}\" in \"" + c.text +
                    "\", which is not a placeholder Vantrel knows. The file is part of the app, so this is a bug in "
                    "Vantrel rather than something you can fix."});
  }
}

// Findings of different steps come in step order, whatever the order of the keys.
TEST(ValidateDescriptor, StepsReportInTheirOrder) {
  DescriptorReport report = validate_descriptor(game_with(R"({
    "observe": {"players": "none"},
    "saves": {"paths": []},
    "ready": {"timeoutMs": 0},
    "settings": [{"key": "slots", "type": "int"}],
    "schema": 2,
    "ports": [{"name": "game", "port": 0, "expose": true}]})"));
  EXPECT_EQ(report.problems, (Lines{"this game's descriptor is written for a newer version of Vantrel "
                                    "(it says schema 2, this build "
                                    "reads 0).",
                                    R"(the port "game" has no number, so nothing can reach it.)"}));
  EXPECT_EQ(report.warnings, (Lines{R"(the setting "slots" has no label, so a player will see its key.)",
                                    "this game does not say how long its server may take to start; "
                                    "Vantrel will allow fifteen minutes.",
                                    "this game does not say where it keeps saved games, so nothing of it "
                                    "will be backed up.",
                                    "this game reports no player count."}));
}

std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(VANTREL_TEST_DATA) + "/descriptors/" + name + ".json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ValidateDescriptor, EveryFixtureHasNoProblem) {
  for (const char* name : {"direct", "steamcmd", "vendor", "tool", "bootstrap", "java", "direct-array",
                           "steamcmd-array", "vendor-array", "tool-array", "bootstrap-array", "java-array"}) {
    SCOPED_TRACE(name);
    auto value = json::parse_value(fixture_text(name));
    ASSERT_TRUE(value.has_value()) << value.error().text();
    auto descriptor = descriptor::deserialize_game_descriptor(std::move(*value));
    ASSERT_TRUE(descriptor.has_value()) << descriptor.error().message;
    DescriptorReport report = validate_descriptor(*descriptor);
    EXPECT_EQ(report.problems, Lines{});
  }
}

TEST(ValidateDescriptor, LaunchAndConfigTextsInKeyOrder) {
  descriptor::GameDescriptor game = game_with(R"({
    "hosts": ["linux-x64", "linux-arm64"],
    "platforms": {
      "linux-x64": {"launch": {"args": ["x1", "x2"], "env": {"B": "xb", "A": "xa"}}},
      "linux-arm64": {"runtime": {"source": "direct"}, "launch": {"exe": "s", "args": ["a1"], "env": {"Z": "az"}}}},
    "config": [{"file": "one.properties", "keys": {"b": "1b", "a": "1a"}},
               {"file": "two.properties", "keys": {"k": "2k"}}]})");
  EXPECT_EQ(launch_and_config_texts(game), (Lines{"a1", "az", "x1", "x2", "xa", "xb", "1a", "1b", "2k"}));
}

TEST(ValidateDescriptor, LocalAccessOfTheNamedExtension) {
  using extensions::LocalAccess;
  EXPECT_EQ(descriptor_local_access(game_with("{}")), LocalAccess{});
  EXPECT_EQ(descriptor_local_access(game_with(R"({"extension": {"name": "palworld"}})")),
            (LocalAccess{{"rest"}, {"admin"}}));
  EXPECT_EQ(descriptor_local_access(
                game_with(R"({"extension": {"name": "palworld", "config": {"restPort": "api", "adminSecret": 5}}})")),
            (LocalAccess{{"api"}, {"admin"}}));
  EXPECT_EQ(descriptor_local_access(game_with(R"({"extension": {"name": "palworld", "config": [1]}})")), LocalAccess{});
  EXPECT_EQ(descriptor_local_access(game_with(R"({"extension": {"name": "Palworld"}})")), LocalAccess{});
  EXPECT_EQ(descriptor_local_access(game_with(R"({"extension": {"name": "hytale"}})")), LocalAccess{});
}

}  // namespace
}  // namespace vantrel::core::engine
