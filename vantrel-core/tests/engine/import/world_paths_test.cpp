#include "core/engine/import/world_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::core::engine::world_import {
namespace {

TEST(WorldPaths, PathAndPatternTestsFollowWindowsNamingRules) {
  enum Test { path, pattern };
  struct Case {
    Test test;
    std::string text;
    bool safe;
  };
  const std::vector<Case> cases = {
      {path, "data/Worlds/world.wld", true},
      {path, "a b/c.d.e", true},
      {path, "console", true},
      {path, "COM10", true},
      {path, ".x", true},
      {path, "Welt/Höhle/ワールド", true},
      {path, "com", true},
      {path, "", false},
      {path, "/a", false},
      {path, "a:b", false},
      {path, "a\\b", false},
      {path, "a//b", false},
      {path, "a/", false},
      {path, ".", false},
      {path, "a/../b", false},
      {path, "...", false},
      {path, "a ", false},
      {path, "a.", false},
      {path, "con", false},
      {path, "Con.txt", false},
      {path, "x/nul.tar.gz", false},
      {path, "com1", false},
      {path, "LPT9.log", false},
      {path, "com0", false},
      {path, "lpt0.dat", false},
      {path, "a<b", false},
      {path, "a>b", false},
      {path, "a\"b", false},
      {path, "a|b", false},
      {path, "a?b", false},
      {path, "a*b", false},
      {path, "a\tb", false},
      {path, "a\u0085b", false},
      {pattern, "*", true},
      {pattern, "universe/worlds/*/config.json", true},
      {pattern, "*/*", true},
      {pattern, "save/*", true},
      {pattern, "a*", false},
      {pattern, "*.wld", false},
      {pattern, "x/**/y", false},
      {pattern, "*/../x", false},
      {pattern, "", false},
      {pattern, "/*", false},
  };
  for (const Case& c : cases) {
    const bool got = c.test == path ? is_safe_world_path(c.text) : is_safe_present_pattern(c.text);
    EXPECT_EQ(got, c.safe) << (c.test == path ? "path " : "pattern ") << '"' << c.text << '"';
  }
}

TEST(WorldPaths, SettingsEditsNeedUsableSectionsKeysAndValues) {
  const IniEdit ini{"Pal/Saved/Config/LinuxServer/GameUserSettings.ini", "/Script/Pal.PalGameLocalSettings",
                    "DedicatedServerName", "0123ABCD"};
  struct IniCase {
    std::string name;
    IniEdit edit;
    bool safe;
  };
  auto with = [&](auto change) {
    IniEdit edit = ini;
    change(edit);
    return edit;
  };
  const std::vector<IniCase> ini_cases = {
      {"plain", ini, true},
      {"empty value", with([](IniEdit& e) { e.value = ""; }), true},
      {"[ in a section", with([](IniEdit& e) { e.section = "a[b"; }), true},
      {"unsafe file", with([](IniEdit& e) { e.file = "../x.ini"; }), false},
      {"empty section", with([](IniEdit& e) { e.section = ""; }), false},
      {"] in a section", with([](IniEdit& e) { e.section = "a]b"; }), false},
      {"control character in a section", with([](IniEdit& e) { e.section = "a\x01"; }), false},
      {"empty key", with([](IniEdit& e) { e.key = ""; }), false},
      {"= in a key", with([](IniEdit& e) { e.key = "a=b"; }), false},
      {"( in a key", with([](IniEdit& e) { e.key = "a(b"; }), false},
      {") in a key", with([](IniEdit& e) { e.key = "a)"; }), false},
      {"[ in a key", with([](IniEdit& e) { e.key = "[a"; }), false},
      {"] in a key", with([](IniEdit& e) { e.key = "a]"; }), false},
      {"line break in a value", with([](IniEdit& e) { e.value = "a\nb"; }), false},
  };
  for (const IniCase& c : ini_cases) EXPECT_EQ(is_safe_ini_edit(c.edit), c.safe) << c.name;

  struct JsonCase {
    std::string key;
    std::string value;
    bool safe;
  };
  const std::vector<JsonCase> json_cases = {
      {"Defaults.World", "w1", true},
      {"World", "", true},
      {"", "x", false},
      {".", "x", false},
      {".a", "x", false},
      {"a.", "x", false},
      {"a..b", "x", false},
      {"a.\tb", "x", false},
      {"a", "x\ny", false},
  };
  for (const JsonCase& c : json_cases) {
    EXPECT_EQ(is_safe_json_edit(JsonEdit{"config.json", c.key, c.value}), c.safe) << '"' << c.key << '"';
  }
  EXPECT_FALSE(is_safe_json_edit(JsonEdit{"a:/config.json", "World", "w"}));
}

TEST(WorldPaths, TextHelpersSplitAndJoinAtTheLastSlash) {
  EXPECT_EQ(join_path_text("", "B.wld"), "B.wld");
  EXPECT_EQ(join_path_text("Worlds", "B.wld"), "Worlds/B.wld");
  EXPECT_EQ(parent_path_text("Worlds/sub/B.wld"), "Worlds/sub");
  EXPECT_EQ(parent_path_text("B.wld"), "");
  EXPECT_EQ(parent_path_text("/B.wld"), "");
  EXPECT_EQ(parent_path_text("Worlds/"), "Worlds");
  EXPECT_EQ(last_path_part("Worlds/B.wld"), "B.wld");
  EXPECT_EQ(last_path_part("B.wld"), "B.wld");
  EXPECT_EQ(last_path_part("Worlds/"), "");
}

TEST(WorldPaths, SizesAreWholeKilobytesThenMegabytesWithOneDecimal) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1 KB"},          {1, "1 KB"},
      {1024, "1 KB"},       {1025, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"},
      {1310720, "1.2 MB"},  // an exact tie goes to the even digit
      {5767168, "5.5 MB"},  {4294967296, "4096.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace vantrel::core::engine::world_import
