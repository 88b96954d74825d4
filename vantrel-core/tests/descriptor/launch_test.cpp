#include "core/descriptor/launch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

using testing::compact;
using testing::read_as;

using testing::parsed;

// `cwd` and `program` take null as absent while `exe`, `env` and `cwdBase` refuse it;
// `program` has a catch-all and `cwdBase` has none.
TEST(Launch, ReadsItsParticularShapes) {
  const testing::ReadCase<Launch> cases[] = {
      {"{}", "", [](const Launch& l) { return l == Launch{} && l.cwd_base == CwdBase::server && !l.program; }},
      {R"({"cwd": null, "program": null})", "", [](const Launch& l) { return l == Launch{}; }},
      {R"({"exe": null})", "invalid type: null, expected a string"},
      {R"({"env": null})", "invalid type: null, expected a map"},
      {R"({"env": {"PORT": 7777}})", "invalid type: integer `7777`, expected a string"},
      {R"({"cwdBase": null})", "invalid type: null, expected string or map"},
      {R"({"cwdBase": "runtime"})", "", [](const Launch& l) { return l.cwd_base == CwdBase::runtime; }},
      {R"({"cwdBase": "Runtime"})", "unknown variant `Runtime`, expected `server` or `runtime`"},
      {R"({"program": "java"})", "", [](const Launch& l) { return l.program == HostProgram::java; }},
      {R"({"program": {"java": null}})", "", [](const Launch& l) { return l.program == HostProgram::java; }},
      {R"({"program": "dotnet"})", "", [](const Launch& l) { return l.program == HostProgram::other; }},
      {R"({"program": 8})", "invalid type: integer `8`, expected string or map"},
      {R"({"args": "-nogui"})", R"(invalid type: string "-nogui", expected a sequence)"},
      {R"(["server.bin", ["-port", "{port:game}"]])", "",
       [](const Launch& l) {
         return l.exe == "server.bin" && l.args == std::vector<std::string>{"-port", "{port:game}"} && l.env.empty();
       }},
      {R"(["x", [], {}, null, "server", null, null])", "invalid length 7, expected fewer elements in array"},
  };
  testing::expect_read_cases<Launch>(cases);
}

TEST(Launch, EnvironmentIsHeldInByteOrderOfItsNames) {
  auto launch = deserialize_launch(parsed(R"({"env": {"B": "2", "A": "1", "a": "3"}})"));
  ASSERT_TRUE(launch.has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : launch->env) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "a"}));
  EXPECT_EQ(testing::take(deserialize_host_program(parsed("null"))), std::optional<HostProgram>{});
  EXPECT_EQ(testing::take(deserialize_cwd_base(parsed(R"({"server": null})"))), CwdBase::server);
}

}  // namespace
}  // namespace vantrel::core::descriptor
