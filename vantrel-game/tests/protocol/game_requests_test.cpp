#include "game/protocol/game_requests.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "support/request_reading.hpp"

namespace vantrel::game::protocol {
namespace {

using testing::read_as;

core::json::Box value_of(std::string_view text) { return core::json::Box(*core::json::parse_value(text)); }

TEST(FetchRequest, ReadsEveryMember) {
  auto r = read_as<command::Fetch>(
      R"({"cmd":"fetch","serverId":"s","descriptor":{"id":"game","n":1.0},"runtimeRoot":"/r","licenceAccepted":true,)"
      R"("runtimeVersion":"1.2","javaPath":"/j/java","target":"linux-arm64","serverDir":"ignored"})");
  ASSERT_NE(r.command(), nullptr) << r.why();
  command::Fetch expected{"s", value_of(R"({"id":"game","n":1.0})"), "/r", true, "1.2", "/j/java", "linux-arm64"};
  EXPECT_EQ(*r.command(), expected);
  // The descriptor is kept as sent: 1.0 stays a floating-point number.
  EXPECT_TRUE(r.command()->descriptor.get()["n"].is_number_float());
}

TEST(FetchRequest, AbsentAndNullOptionalMembersReadAlike) {
  command::Fetch bare{"s", value_of("{}"), "/r", false, {}, {}, {}};
  for (
      std::string_view line : {
          R"({"cmd":"fetch","serverId":"s","descriptor":{},"runtimeRoot":"/r"})",
          R"({"cmd":"fetch","serverId":"s","descriptor":{},"runtimeRoot":"/r","runtimeVersion":null,"javaPath":null,"target":null})",
          R"(["fetch","s",{},"/r"])",
          R"(["fetch","s",{},"/r",false,null,null,null])",
      }) {
    auto r = read_as<command::Fetch>(line);
    ASSERT_NE(r.command(), nullptr) << line << ": " << r.why();
    EXPECT_EQ(*r.command(), bare) << line;
  }
}

TEST(StartRequest, ReadsEveryMember) {
  auto r = read_as<command::Start>(
      R"({"cmd":"start","serverId":"s","descriptor":null,"serverDir":"srv","runtimeRoot":"/r","serverName":"My server",)"
      R"("settings":{"b":[1,{"x":null}],"a":"text","c":null,"d":2},"secrets":{"rcon":"pw","admin":"x"},)"
      R"("bindAddress":"127.0.0.1","licenceAccepted":true,"runtimeVersion":"v","javaPath":"/j","import":"/staged",)"
      R"("runtimeFetched":true,"target":"ignored"})");
  ASSERT_NE(r.command(), nullptr) << r.why();
  command::Start expected{
      "s",
      core::json::Box(),
      "srv",
      "/r",
      "My server",
      {{"a", value_of(R"("text")")},
       {"b", value_of(R"([1,{"x":null}])")},
       {"c", value_of("null")},
       {"d", value_of("2")}},
      {{"admin", "x"}, {"rcon", "pw"}},
      "127.0.0.1",
      true,
      "v",
      "/j",
      "/staged",
      true,
  };
  EXPECT_EQ(*r.command(), expected);
}

TEST(StartRequest, ArrayFormStopsAfterTheRequiredFields) {
  auto r = read_as<command::Start>(R"(["start","s",{"id":"g"},"srv","/r"])");
  ASSERT_NE(r.command(), nullptr) << r.why();
  command::Start expected;
  expected.server_id = "s";
  expected.descriptor = value_of(R"({"id":"g"})");
  expected.server_dir = "srv";
  expected.runtime_root = "/r";
  EXPECT_EQ(*r.command(), expected);
  EXPECT_TRUE(r.command()->settings.empty());
  EXPECT_FALSE(r.command()->bind_address.has_value());
  EXPECT_FALSE(r.command()->licence_accepted);
  EXPECT_FALSE(r.command()->runtime_fetched);
}

TEST(StartRequest, RefusesMembersOfTheWrongKind) {
  const std::string head = R"({"cmd":"start","serverId":"s","descriptor":{},"serverDir":"d","runtimeRoot":"/r")";
  struct Case {
    std::string line;
    std::string why;
  };
  const std::vector<Case> cases = {
      {head + R"(,"settings":null})", "invalid type: null, expected a map"},
      {head + R"(,"settings":[1]})", "invalid type: sequence, expected a map"},
      {head + R"(,"secrets":{"a":5}})", "invalid type: integer `5`, expected a string"},
      {head + R"(,"licenceAccepted":"true"})", "invalid type: string \"true\", expected a boolean"},
      {head + R"(,"licenceAccepted":null})", "invalid type: null, expected a boolean"},
      {head + R"(,"runtimeFetched":null})", "invalid type: null, expected a boolean"},
      {head + R"(,"serverName":null})", "invalid type: null, expected a string"},
      {head + R"(,"bindAddress":7})", "invalid type: integer `7`, expected a string"},
      {head + R"(,"settings":{},"settings":{}})", "duplicate field `settings`"},
      {R"({"cmd":"start","serverId":"s","serverDir":"d","runtimeRoot":"/r"})", "missing field `descriptor`"},
      {R"(["start","s",{},"d"])", "invalid length 3, expected struct variant Command::Start with 13 elements"},
      {R"(["start","s",{},"d","/r","n",{},{},null,false,null,null,null,false,"extra"])",
       "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::command_error(c.line), c.why) << c.line;
    if (c.line.front() == '{') {
      EXPECT_TRUE(read_as<command::Start>(c.line).refused()) << c.line;
    }
  }
}

TEST(FetchRequest, RefusesMembersOfTheWrongKind) {
  for (std::string_view line : {
           R"({"cmd":"fetch","descriptor":{},"runtimeRoot":"/r"})",
           R"({"cmd":"fetch","serverId":"s","runtimeRoot":"/r"})",
           R"({"cmd":"fetch","serverId":"s","descriptor":{},"runtimeRoot":"/r","licenceAccepted":1})",
           R"({"cmd":"fetch","serverId":"s","descriptor":{},"runtimeRoot":"/r","target":["linux-x64"]})",
           R"({"cmd":"fetch","serverId":"s","descriptor":{},"descriptor":{},"runtimeRoot":"/r"})",
       }) {
    EXPECT_TRUE(read_as<command::Fetch>(line).refused()) << line;
  }
}

}  // namespace
}  // namespace vantrel::game::protocol
