#include "core/minecraft/mod_file.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vantrel::core::minecraft {
namespace {

TEST(ModFileRead, TableOfEntries) {
  struct Case {
    const char* json;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"url":"u","filename":"f.jar"})", "(read)"},
      {R"({"url":"u","filename":"f.jar","sha1":null,"pinned":false,"project":{"id":[1]}})", "(read)"},
      {R"({"url":"u","filename":"f.jar","pinned":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 40"},
      {R"({"url":"u","filename":"f.jar","pinned":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 45"},
      {R"({"url":"u","url":"u","filename":"f.jar"})", "duplicate field `url` at line 1 column 16"},
      {R"({"url":"u"})", "missing field `filename` at line 1 column 11"},
      {R"({"filename":"f.jar"})", "missing field `url` at line 1 column 20"},
      {R"({"url":null,"filename":"f.jar"})", "invalid type: null, expected a string at line 1 column 11"},
      {R"(["u","f.jar"])", "(read)"},
      {R"(["u","f.jar","abc",true])", "(read)"},
      {R"(["u"])", "invalid length 1, expected struct ModFile with 4 elements at line 1 column 5"},
      {R"(["u","f.jar",null,false,5])", "invalid length 5, expected fewer elements in array at line 1 column 26"},
      {"\"u\"", "invalid type: string \"u\", expected struct ModFile at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_mod_file(c.json);
    EXPECT_EQ(r ? std::string("(read)") : r.error().text(), c.outcome) << c.json;
  }

  EXPECT_EQ(*read_mod_file(R"({"url":"u","filename":"f.jar"})"), (ModFile{"u", "f.jar", std::nullopt, false}));
  EXPECT_EQ(*read_mod_file(R"({"url":"u","filename":"f.jar","sha1":null})"),
            *read_mod_file(R"({"url":"u","filename":"f.jar"})"));
  EXPECT_EQ(*read_mod_file(R"(["u","f.jar","abc",true])"), (ModFile{"u", "f.jar", "abc", true}));
}

// The launcher reads whole lists and maps of mod files through the same table.
TEST(ModFileRead, ListsAndMapsFailWhole) {
  auto list = json::read_from_text<std::vector<ModFile>>(R"([{"url":"a","filename":"a.jar"},["b","b.jar"]])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE((json::read_from_text<std::vector<ModFile>>(R"([{"url":"a","filename":"a.jar"},{"url":"b"}])")));
  auto map =
      json::read_from_text<std::map<std::string, ModFile>>(R"({"x":{"url":"a","filename":"a.jar","pinned":true}})");
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(map->at("x").pinned);
}

}  // namespace
}  // namespace vantrel::core::minecraft
