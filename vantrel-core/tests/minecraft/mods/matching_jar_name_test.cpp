#include "core/minecraft/mods/matching_jar_name.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(NextMatchingJarName, GoesInListOrderAndContinuesAfterTheLastName) {
  // Not sorted: the listing's order is kept.
  const std::vector<std::string> names{"z.jar", "A.JAR", "kept.jar", "notes.txt", "player.jar", "b.Jar", "z.jar"};
  const std::unordered_set<std::string> skip{"kept.jar"};
  const std::unordered_set<std::string> present{"z.jar", "A.JAR", "kept.jar", "notes.txt", "b.Jar", "a.jar"};
  NameListCursor cursor = name_list_cursor(names);
  std::vector<std::string> found;
  while (auto name = next_matching_jar_name(cursor, skip, present)) found.push_back(*name);
  // "player.jar" is not among the managed names; the repeated "z.jar" comes again.
  EXPECT_EQ(found, (std::vector<std::string>{"z.jar", "A.JAR", "b.Jar", "z.jar"}));
  EXPECT_EQ(next_matching_jar_name(cursor, skip, present), std::nullopt);

  NameListCursor again = name_list_cursor(names);
  EXPECT_EQ(next_matching_jar_name(again, skip, present), "z.jar");
  EXPECT_EQ(next_matching_jar_name(again, skip, present), "A.JAR");

  const std::vector<std::string> none;
  NameListCursor empty = name_list_cursor(none);
  EXPECT_EQ(next_matching_jar_name(empty, skip, present), std::nullopt);
}

}  // namespace
}  // namespace vantrel::core::minecraft
