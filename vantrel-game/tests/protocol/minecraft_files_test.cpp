#include "game/protocol/minecraft_files.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/record.hpp"

namespace vantrel::game::protocol {
namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = core::json::read_from_text<T>(text);
  return r ? std::string("read") : r.error().message;
}

TEST(MinecraftFiles, ReadsObjectAndArrayForms) {
  struct Case {
    std::string text;
    MinecraftFiles expected;
  };
  const Banned ban{"u1", "Griefer", "2024-01-01 10:00:00 +0000", "Server", "forever", "Griefing"};
  const std::vector<Case> cases = {
      {"{}", MinecraftFiles{}},
      {"[]", MinecraftFiles{}},
      {R"({"ops":null,"whitelist":null,"serverProperties":null})", MinecraftFiles{}},
      {R"({"eula":true,"unknown":{"a":1}})", MinecraftFiles{.eula = true}},
      {R"({"serverProperties":[["motd","Hello there"],["max-players","20"]]})",
       MinecraftFiles{.server_properties = std::vector<PropertyPair>{{"motd", "Hello there"}, {"max-players", "20"}}}},
      // The same settings as an object of texts: in the order the text gives them, a key
      // given twice keeping its last value in its first place.
      {R"({"serverProperties":{"motd":"Hello there","max-players":"20"}})",
       MinecraftFiles{.server_properties = std::vector<PropertyPair>{{"motd", "Hello there"}, {"max-players", "20"}}}},
      {R"({"serverProperties":{"motd":"Hi","pvp":"false","motd":"Hello there"}})",
       MinecraftFiles{.server_properties = std::vector<PropertyPair>{{"motd", "Hello there"}, {"pvp", "false"}}}},
      {R"({"serverProperties":{}})", MinecraftFiles{.server_properties = std::vector<PropertyPair>{}}},
      {R"([false,{"motd":"Hi"}])", MinecraftFiles{.server_properties = std::vector<PropertyPair>{{"motd", "Hi"}}}},
      {R"({"ops":[]})", MinecraftFiles{.ops = std::vector<Op>{}}},
      {R"({"ops":[{"uuid":"u","name":"Steve","level":4,"bypassesPlayerLimit":false}]})",
       MinecraftFiles{.ops = std::vector<Op>{{"u", "Steve", 4, false}}}},
      {R"({"ops":[["u","Steve",4,true]]})", MinecraftFiles{.ops = std::vector<Op>{{"u", "Steve", 4, true}}}},
      {R"({"ops":[["u","A",0,true],["v","B",255,false]]})",
       MinecraftFiles{.ops = std::vector<Op>{{"u", "A", 0, true}, {"v", "B", 255, false}}}},
      {R"({"whitelist":[{"uuid":"u","name":"Alex","extra":1}]})",
       MinecraftFiles{.whitelist = std::vector<Listed>{{"u", "Alex"}}}},
      {R"({"bannedAdd":[{"uuid":"u1","name":"Griefer","created":"2024-01-01 10:00:00 +0000","source":"Server",)"
       R"("expires":"forever","reason":"Griefing"}]})",
       MinecraftFiles{.banned_add = {ban}}},
      {R"([true,[["a","b"]],[],[["u","n"]],[["u1","Griefer","2024-01-01 10:00:00 +0000","Server","forever","Griefing"]]])",
       MinecraftFiles{
           true, std::vector<PropertyPair>{{"a", "b"}}, std::vector<Op>{}, std::vector<Listed>{{"u", "n"}}, {ban}}},
  };
  for (const auto& c : cases) {
    auto r = core::json::read_from_text<MinecraftFiles>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(MinecraftFiles, RefusalsNameWhatFailed) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"("files")", "invalid type: string \"files\", expected struct MinecraftFiles"},
      {R"({"eula":null})", "invalid type: null, expected a boolean"},
      {R"({"eula":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"bannedAdd":null})", "invalid type: null, expected a sequence"},
      {R"({"eula":true,"eula":false})", "duplicate field `eula`"},
      {R"([false,null,null,null,[],"sixth"])", "invalid length 6, expected fewer elements in array"},
      {R"({"serverProperties":{"max-players":20}})", "invalid type: integer `20`, expected a string"},
      {R"({"serverProperties":"motd=hi"})", "invalid type: string \"motd=hi\", expected a map or a sequence"},
      {R"({"serverProperties":[["max-players",20]]})", "invalid type: integer `20`, expected a string"},
      {R"({"serverProperties":[["motd","hi","extra"]]})", "invalid length 3, expected a tuple of size 2"},
      {R"({"serverProperties":[["motd"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"serverProperties":["motd=hi"]})", "invalid type: string \"motd=hi\", expected a tuple of size 2"},
      {R"({"ops":[{"uuid":"u","name":"n","level":256,"bypassesPlayerLimit":true}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"ops":[{"uuid":"u","name":"n","level":-1,"bypassesPlayerLimit":true}]})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"ops":[{"uuid":"u","name":"n","level":4.0,"bypassesPlayerLimit":true}]})",
       "invalid type: floating point `4.0`, expected u8"},
      {R"({"ops":[{"uuid":"u","name":"n","level":"4","bypassesPlayerLimit":true}]})",
       "invalid type: string \"4\", expected u8"},
      {R"({"ops":[{"uuid":"u","name":"n","level":4}]})", "missing field `bypassesPlayerLimit`"},
      {R"({"ops":[["u","n",4]]})", "invalid length 3, expected struct Op with 4 elements"},
      {R"({"ops":["Steve"]})", "invalid type: string \"Steve\", expected struct Op"},
      {R"({"whitelist":[["u"]]})", "invalid length 1, expected struct Listed with 2 elements"},
      {R"({"whitelist":[5]})", "invalid type: integer `5`, expected struct Listed"},
      {R"({"bannedAdd":[{"uuid":"u","name":"n","created":"c","source":"s","reason":"r"}]})", "missing field `expires`"},
      {R"({"bannedAdd":[["u","n","c","s","e"]]})", "invalid length 5, expected struct Banned with 6 elements"},
      {R"({"bannedAdd":[null]})", "invalid type: null, expected struct Banned"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<MinecraftFiles>(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace vantrel::game::protocol
