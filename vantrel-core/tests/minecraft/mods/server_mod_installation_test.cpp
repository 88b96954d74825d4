#include "core/minecraft/mods/server_mod_installation.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(PreviousLoaderModPath, GivesOnlyPlainJarsOfTheOtherFolder) {
  struct Case {
    std::string folder;
    std::string path;
    std::optional<std::string> stale;
  };
  const Case cases[] = {
      {"plugins", "mods\\Foo.JAR", "mods/Foo.JAR"}, {"plugins", "plugins/Foo.jar", std::nullopt},
      {"mods", "plugins/a.jar", "plugins/a.jar"},   {"mods", "config/a.jar", std::nullopt},
      {"plugins", "mods/a:b.jar", std::nullopt},    {"plugins", "mods/", std::nullopt},
      {"plugins", "mods/sub/a.jar", std::nullopt},  {"plugins", "mods/..", std::nullopt},
      {"plugins", "mods/a.zip", std::nullopt},      {"plugins", std::string("mods/a\0.jar", 11), std::nullopt},
      {"plugins", "a.jar", std::nullopt},           {"Mods", "mods/a.jar", "mods/a.jar"},
      {"plugins", "MODS/a.jar", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(previous_loader_mod_path(c.folder, c.path), c.stale) << c.folder << " " << c.path;
}

TEST(NextStaleJarName, WalksTheNamesInOrderAndContinuesAfterTheLastOne) {
  const std::set<std::string> names{"A.jar", "b.JAR", "c.jar", "d.zip", "e.jar", "f.jar", "g.jar"};
  const std::set<std::string> keep{"c.jar"};
  const std::set<std::string> modpack{"e.jar"};
  const std::set<std::string> present{"A.jar", "b.JAR", "c.jar", "d.zip", "e.jar", "g.jar"};
  NameCursor cursor = name_cursor(names);
  std::vector<std::string> found;
  while (auto name = next_stale_jar_name(cursor, keep, modpack, present)) found.push_back(*name);
  EXPECT_EQ(found, (std::vector<std::string>{"A.jar", "b.JAR", "g.jar"}));
  EXPECT_EQ(next_stale_jar_name(cursor, keep, modpack, present), std::nullopt);

  NameCursor again = name_cursor(names);
  EXPECT_EQ(next_stale_jar_name(again, keep, modpack, present), "A.jar");
  EXPECT_EQ(next_stale_jar_name(again, keep, modpack, present), "b.JAR");
}

TEST(MatchAnswerToRequest, CopiesWhatAKnownKeyStandsForAndTheReply) {
  const std::map<std::string, RequestPurpose, std::less<>> pending{
      {"s1", {RequestPurpose::Kind::project_versions, "sodium", std::nullopt}},
  };
  const PlannerReply reply{"s1", std::nullopt, json::Value::array()};
  auto matched = match_answer_to_request(pending, reply);
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(matched->purpose, pending.at("s1"));
  EXPECT_EQ(matched->reply, reply);
  EXPECT_EQ(match_answer_to_request(pending, PlannerReply{"s2", "failed", std::nullopt}), std::nullopt);
  EXPECT_EQ(pending.size(), 1u);
}

}  // namespace
}  // namespace vantrel::core::minecraft
