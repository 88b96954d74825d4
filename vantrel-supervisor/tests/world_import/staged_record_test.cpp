#include "supervisor/world_import/staged_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantrel::supervisor::world_import {
namespace {

namespace wi = core::engine::world_import;

std::string golden(std::string_view name) {
  return test::read_file(std::string(VANTREL_TEST_DATA) + "/world_import/" + std::string(name));
}

TEST(StagedRecord, WritesThePrettyFormByteForByte) {
  wi::Staged bare;
  bare.game = "terraria";
  bare.present = {"data/Worlds/world.wld"};
  EXPECT_EQ(write_staged_record(bare), golden("staged_without_world.json"));

  wi::Staged full;
  full.game = "palworld";
  full.world = wi::World{"Höhle \"Nord\"", {{"Size", "5.5 MB"}, {"Players", "0"}}};
  full.present = {"Pal/Saved/SaveGames/0/*/Level.sav", "x"};
  full.ini = {{"Pal/Saved/Config/LinuxServer/GameUserSettings.ini", "/Script/Pal.PalGameLocalSettings",
               "DedicatedServerName", "0123ABCD"}};
  full.json = {{"config.json", "Defaults.World", "w\\1"}};
  const std::string text = write_staged_record(full);
  EXPECT_EQ(text, golden("staged_with_world.json"));
  EXPECT_EQ(read_staged_record(text), full);
}

TEST(StagedRecord, ReadsTheObjectAndArrayFormsStrictly) {
  const std::string present = R"("present":["w"],"ini":[])";
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"object", R"({"format":1,"game":"g","world":null,)" + present + R"(,"json":[]})", true},
      {"members in another order", R"({"ini":[],"json":[],"present":["w"],"game":"g","format":1})", true},
      {"world absent", R"({"format":1,"game":"g",)" + present + "}", true},
      {"extra comment", R"({"comment":{"x":[1,2]},"format":1,"game":"g",)" + present + "}", true},
      {"format 2 reads", R"({"format":2,"game":"g",)" + present + "}", true},
      {"white space after", R"({"format":1,"game":"g",)" + present + "} \n\t", true},
      {"array", R"([1,"g",null,["w"],[],[]])", true},
      {"array without json", R"([1,"g",{"name":"A","facts":[["Size","1 KB"]]},["w"],[]])", true},
      {"array without world", R"([1,"g",["w"],[]])", false},
      {"array without ini", R"([1,"g",null,["w"]])", false},
      {"array too long", R"([1,"g",null,["w"],[],[],1])", false},
      {"game twice", R"({"format":1,"game":"g","game":"h",)" + present + "}", false},
      {"format 1.0", R"({"format":1.0,"game":"g",)" + present + "}", false},
      {"format 1.5", R"({"format":1.5,"game":"g",)" + present + "}", false},
      {"format 1e0", R"({"format":1e0,"game":"g",)" + present + "}", false},
      {"format -1", R"({"format":-1,"game":"g",)" + present + "}", false},
      {"format as text", R"({"format":"1","game":"g",)" + present + "}", false},
      {"format 4294967296", R"({"format":4294967296,"game":"g",)" + present + "}", false},
      {"no format", R"({"game":"g",)" + present + "}", false},
      {"no present", R"({"format":1,"game":"g","ini":[]})", false},
      {"no ini", R"({"format":1,"game":"g","present":["w"]})", false},
      {"world without facts", R"({"format":1,"game":"g","world":{"name":"A"},)" + present + "}", false},
      {"edit without value",
       R"({"format":1,"game":"g","present":["w"],"ini":[{"file":"a.ini","section":"s","key":"k"}]})", false},
      {"broken JSON", R"({"format":1,"game":"g",)", false},
      {"something after", R"({"format":1,"game":"g",)" + present + "} x", false},
      {"not a record", "[1,2]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_staged_record(c.text).has_value(), c.reads) << c.name;

  auto max = read_staged_record(R"({"format":4294967295,"game":"g",)" + present + "}");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->format, 4294967295u);
  EXPECT_FALSE(max->world.has_value());
  EXPECT_TRUE(max->json.empty());
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
