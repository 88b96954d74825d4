#include "game/protocol/crossplay.hpp"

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

TEST(DemuxSpec, ObjectAndNestedArrayFormsReadAlike) {
  const DemuxSpec expected{19132, {"127.0.0.1", 25565}, {"127.0.0.1", 8443}};
  for (
      std::string_view text : {
          R"({"listenPort":19132,"java":{"host":"127.0.0.1","port":25565},"signaling":{"host":"127.0.0.1","port":8443}})",
          R"([19132,["127.0.0.1",25565],["127.0.0.1",8443]])",
          R"({"signaling":["127.0.0.1",8443],"listenPort":19132,"java":{"port":25565,"host":"127.0.0.1"},"x":null})",
      }) {
    auto r = core::json::read_from_text<DemuxSpec>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, expected) << text;
  }
}

TEST(DemuxSpec, PortNumbersAreWholeNumbersUpTo65535) {
  for (std::string_view port : {"0", "65535", "25565"}) {
    std::string text = R"({"host":"h","port":)" + std::string(port) + "}";
    EXPECT_TRUE(core::json::read_from_text<Target>(text).has_value()) << text;
  }
  struct Case {
    std::string port;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"25565.0", "invalid type: floating point `25565.0`, expected u16"},
      {"2.5565e4", "invalid type: floating point `25565.0`, expected u16"},
      {"\"25565\"", "invalid type: string \"25565\", expected u16"},
      {"null", "invalid type: null, expected u16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<DemuxSpec>(R"({"listenPort":)" + c.port + R"(,"java":["h",1],"signaling":["h",2]})"), c.message)
        << c.port;
    EXPECT_EQ(error_of<Target>(R"({"host":"h","port":)" + c.port + "}"), c.message) << c.port;
  }
}

TEST(DemuxSpec, RefusalsNameWhatFailed) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"listenPort":1,"java":["h",1]})", "missing field `signaling`"},
      {R"({"java":["h",1],"signaling":["h",2]})", "missing field `listenPort`"},
      {R"([1,["h",1]])", "invalid length 2, expected struct DemuxSpec with 3 elements"},
      {R"(19132)", "invalid type: integer `19132`, expected struct DemuxSpec"},
      {R"({"listenPort":1,"java":{"host":"h"},"signaling":["h",2]})", "missing field `port`"},
      {R"({"listenPort":1,"java":["h"],"signaling":["h",2]})",
       "invalid length 1, expected struct Target with 2 elements"},
      {R"({"listenPort":1,"java":"h:1","signaling":["h",2]})", "invalid type: string \"h:1\", expected struct Target"},
      {R"({"listenPort":1,"listenPort":2,"java":["h",1],"signaling":["h",2]})", "duplicate field `listenPort`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<DemuxSpec>(c.text), c.message) << c.text;
}

TEST(Companion, ReadsWithDefaultsAndAbsences) {
  struct Case {
    std::string text;
    Companion expected;
  };
  const std::vector<Case> cases = {
      {R"({"label":"Geyser","program":"java","cwd":"/srv","workingDir":"ignored"})",
       Companion{"Geyser", "java", {}, "/srv", {}}},
      {R"({"label":"Geyser","program":"java","cwd":"/srv","waitFor":null})",
       Companion{"Geyser", "java", {}, "/srv", {}}},
      {R"({"label":"Geyser","program":"java","args":["-jar","g.jar"],"cwd":"/srv","waitFor":"keys/key.pem"})",
       Companion{"Geyser", "java", {"-jar", "g.jar"}, "/srv", "keys/key.pem"}},
      {R"(["Geyser","java",[],"/srv"])", Companion{"Geyser", "java", {}, "/srv", {}}},
      {R"(["Geyser","java",["-jar"],"/srv",null])", Companion{"Geyser", "java", {"-jar"}, "/srv", {}}},
  };
  for (const auto& c : cases) {
    auto r = core::json::read_from_text<Companion>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(Companion, RefusalsNameWhatFailed) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"label":"G","program":"java","args":null,"cwd":"/srv"})", "invalid type: null, expected a sequence"},
      {R"({"label":"G","program":"java","args":[1],"cwd":"/srv"})", "invalid type: integer `1`, expected a string"},
      {R"({"label":"G","program":"java"})", "missing field `cwd`"},
      {R"(["G","java"])", "invalid length 3, expected struct Companion with 5 elements"},  // cwd is the 4th
      {R"(["G","java",[],"/srv",null,"extra"])", "invalid length 6, expected fewer elements in array"},
      {R"("java")", "invalid type: string \"java\", expected struct Companion"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Companion>(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace vantrel::game::protocol
