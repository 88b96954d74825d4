#include "game/protocol/minecraft_install.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "support/request_reading.hpp"

namespace vantrel::game::protocol {
namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = core::json::read_from_text<T>(text);
  return r ? std::string("read") : r.error().message;
}

TEST(InstallPayload, ReadsObjectAndArrayForms) {
  struct Case {
    std::string text;
    Install expected;
  };
  const std::vector<Case> cases = {
      {R"({"loader":"paper"})", Install{.loader = "paper"}},
      {R"({"loader":"Paper"})", Install{.loader = "Paper"}},  // read as sent; the installer refuses it
      {R"(["fabric","1.20.1"])", Install{.loader = "fabric", .version = "1.20.1"}},
      {R"(["fabric","1.20.1",null,null,null,null,null])", Install{.loader = "fabric", .version = "1.20.1"}},
      {R"({"loader":"paper","mods":null,"java":null,"extra":[1,2]})", Install{.loader = "paper"}},
      {R"({"loader":"fabric","version":"latest","loaderVersion":""})",
       Install{.loader = "fabric", .version = "latest", .loader_version = ""}},
      {R"({"loader":"spigot","mods":{},"plugins":{"apiHost":null}})",
       Install{.loader = "spigot", .mods = ModsRequest{}, .plugins = PluginsRequest{}}},
      {R"({"loader":"fabric","mods":{"projects":"sodium,lithium","excluded":"Lithium"}})",
       Install{.loader = "fabric", .mods = ModsRequest{"sodium,lithium", "Lithium"}}},
      {R"({"loader":"fabric","mods":["a\nb"]})", Install{.loader = "fabric", .mods = ModsRequest{"a\nb", ""}}},
      {R"({"loader":"paper","plugins":["https://api.example.test/api/minigame/plugins/1.jar","api.example.test"]})",
       Install{.loader = "paper",
               .plugins = PluginsRequest{"https://api.example.test/api/minigame/plugins/1.jar", "api.example.test"}}},
      {R"({"loader":"paper","java":["/rt"]})", Install{.loader = "paper", .java = JavaRequest{"/rt", {}}}},
      {R"({"loader":"paper","java":{"runtimeDir":"/rt","bundled":"/app/java"}})",
       Install{.loader = "paper", .java = JavaRequest{"/rt", "/app/java"}}},
      {R"({"loader":"fabric","modpack":{"modpack":"  ","cacheDir":"/c"}})",
       Install{.loader = "fabric", .modpack = ModpackRequest{.modpack = "  ", .cache_dir = "/c"}}},
  };
  for (const auto& c : cases) {
    auto r = core::json::read_from_text<Install>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(InstallPayload, RefusalsNameWhatFailed) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"("paper")", "invalid type: string \"paper\", expected struct Install"},
      {R"([])", "invalid length 0, expected struct Install with 7 elements"},
      {R"({"version":"1.20.1"})", "missing field `loader`"},
      {R"({"loader":null})", "invalid type: null, expected a string"},
      {R"({"loader":"paper","loader":"fabric"})", "duplicate field `loader`"},
      {R"(["fabric","1.20.1",null,null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
      {R"({"loader":"paper","mods":"sodium"})", "invalid type: string \"sodium\", expected struct ModsRequest"},
      {R"({"loader":"paper","mods":{"projects":null}})", "invalid type: null, expected a string"},
      {R"({"loader":"paper","plugins":7})", "invalid type: integer `7`, expected struct PluginsRequest"},
      {R"({"loader":"paper","java":5})", "invalid type: integer `5`, expected struct JavaRequest"},
      {R"({"loader":"paper","java":{"bundled":"/app/java"}})", "missing field `runtimeDir`"},
      {R"({"loader":"paper","java":[]})", "invalid length 0, expected struct JavaRequest with 2 elements"},
      {R"({"loader":"paper","java":{"runtimeDir":"/a","runtimeDir":"/b"}})", "duplicate field `runtimeDir`"},
      {R"({"loader":"paper","modpack":{"modpack":"x"}})", "missing field `cacheDir`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Install>(c.text), c.message) << c.text;
}

TEST(InstallPayload, NestedRecordsWithoutRequiredMembersReadEmpty) {
  for (std::string_view text : {"{}", "[]"}) {
    EXPECT_EQ(core::json::read_from_text<ModsRequest>(text), ModsRequest{}) << text;
    EXPECT_EQ(core::json::read_from_text<PluginsRequest>(text), PluginsRequest{}) << text;
  }
  EXPECT_EQ(error_of<ModsRequest>("[\"a\",\"b\",\"c\"]"), "invalid length 3, expected fewer elements in array");
}

TEST(InstallPayload, ARequestReadFromJsonKeepsTheAutomaticFixes) {
  auto r = core::json::read_from_text<Install>(
      R"({"loader":"fabric","mods":{"projects":"a"},"modpack":{"modpack":"m","cacheDir":"/c"}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->mods->no_auto_fix);
  EXPECT_FALSE(r->modpack->no_auto_fix);
}

TEST(InstallPayload, AnInstallThatDoesNotReadRefusesTheWholeRequest) {
  auto r = testing::read_as<command::StartMinecraft>(
      R"({"cmd":"start-minecraft","serverId":"s","javaPath":"java","workingDir":"d","install":{"version":"1.20.1"}})");
  ASSERT_TRUE(r.refused());
  EXPECT_EQ(std::get<line::BadFields>(r.result).cmd, "start-minecraft");
  EXPECT_EQ(std::get<line::BadFields>(r.result).error.message, "missing field `loader`");
}

TEST(ModRecord, ReadsItsFourTextsAndIgnoresOtherKeys) {
  auto r = core::json::read_from_text<ModRecord>(
      R"({"versionId":"v1","mcVersion":"1.20.1","loader":"fabric","filePath":"mods/a.jar","sha1":"x"})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (ModRecord{"v1", "1.20.1", "fabric", "mods/a.jar"}));
  EXPECT_EQ(error_of<ModRecord>("5"), "invalid type: integer `5`, expected struct ModRecord");
  EXPECT_EQ(error_of<ModRecord>(R"({"versionId":"v1","mcVersion":"1.20.1","loader":"fabric"})"),
            "missing field `filePath`");
  EXPECT_EQ(error_of<ModRecord>(R"(["v1","1.20.1"])"), "invalid length 2, expected struct ModRecord with 4 elements");
}

}  // namespace
}  // namespace vantrel::game::protocol
