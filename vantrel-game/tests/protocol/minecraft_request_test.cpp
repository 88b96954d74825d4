#include "game/protocol/minecraft_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/request_reading.hpp"

namespace vantrel::game::protocol {
namespace {

using testing::read_as;

TEST(StartMinecraftRequest, ReadsEveryMember) {
  auto r = read_as<command::StartMinecraft>(
      R"({"cmd":"start-minecraft","serverId":"s","javaPath":"/j/java","jarPath":"server.jar",)"
      R"("javaArgs":["-Xmx2G","-jar","server.jar"],"workingDir":"srv","memoryMb":4096,"rconPort":25575,)"
      R"("rconPassword":"pw","pluginEnv":{"CUSTOM_PLUGINS":"a","Path":"/x"},"files":{"eula":true},)"
      R"("install":{"loader":"paper","version":"1.20.4"},"exePath":"bedrock_server","readyMarker":"Done (",)"
      R"("companion":["Geyser","/j/java",["-jar","g.jar"],"srv/geyser"],)"
      R"("demux":[19132,["127.0.0.1",25565],["127.0.0.1",8443]]})");
  ASSERT_NE(r.command(), nullptr) << r.why();
  command::StartMinecraft expected{
      .server_id = "s",
      .java_path = "/j/java",
      .jar_path = "server.jar",
      .java_args = std::vector<std::string>{"-Xmx2G", "-jar", "server.jar"},
      .working_dir = "srv",
      .memory_mb = 4096,
      .rcon_port = 25575,
      .rcon_password = "pw",
      .plugin_env = {{"CUSTOM_PLUGINS", "a"}, {"Path", "/x"}},
      .files = MinecraftFiles{.eula = true},
      .install = Install{.loader = "paper", .version = "1.20.4"},
      .exe_path = "bedrock_server",
      .ready_marker = "Done (",
      .companion = Companion{"Geyser", "/j/java", {"-jar", "g.jar"}, "srv/geyser", {}},
      .demux = DemuxSpec{19132, {"127.0.0.1", 25565}, {"127.0.0.1", 8443}},
  };
  EXPECT_EQ(*r.command(), expected);
}

TEST(StartMinecraftRequest, OptionalRecordsReadAbsentWhenNullOrMissing) {
  const command::StartMinecraft bare{.server_id = "s", .java_path = "java", .working_dir = "srv"};
  for (std::string_view line : {
           R"({"cmd":"start-minecraft","serverId":"s","javaPath":"java","workingDir":"srv"})",
           R"({"cmd":"start-minecraft","serverId":"s","javaPath":"java","workingDir":"srv","files":null,)"
           R"("install":null,"companion":null,"demux":null,"memoryMb":null,"rconPort":null,"javaArgs":null})",
           R"(["start-minecraft","s","java",null,null,"srv"])",
           R"(["start-minecraft","s","java",null,null,"srv",null,null,null,{},null,null,null,null,null,null])",
       }) {
    auto r = read_as<command::StartMinecraft>(line);
    ASSERT_NE(r.command(), nullptr) << line << ": " << r.why();
    EXPECT_EQ(*r.command(), bare) << line;
  }
}

TEST(StartMinecraftRequest, RefusesMembersOfTheWrongKind) {
  const std::string head = R"({"cmd":"start-minecraft","serverId":"s","javaPath":"java","workingDir":"srv")";
  struct Case {
    std::string line;
    std::string why;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"start-minecraft","serverId":"s","workingDir":"srv","exePath":"bedrock_server"})",
       "missing field `javaPath`"},
      {head + R"(,"memoryMb":-1})", "invalid value: integer `-1`, expected u32"},
      {head + R"(,"memoryMb":1024.5})", "invalid type: floating point `1024.5`, expected u32"},
      {head + R"(,"memoryMb":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {head + R"(,"rconPort":65536})", "invalid value: integer `65536`, expected u16"},
      {head + R"(,"pluginEnv":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {head + R"(,"pluginEnv":null})", "invalid type: null, expected a map"},
      {head + R"(,"javaArgs":"-Xmx2G"})", "invalid type: string \"-Xmx2G\", expected a sequence"},
      {head + R"(,"files":{"eula":null}})", "invalid type: null, expected a boolean"},
      {head + R"(,"companion":{"label":"G","program":"p","args":null,"cwd":"c"}})",
       "invalid type: null, expected a sequence"},
      {head + R"(,"demux":{"listenPort":1,"java":["h",1]}})", "missing field `signaling`"},
      {head + R"(,"workingDir":"other"})", "duplicate field `workingDir`"},
  };
  for (const auto& c : cases) {
    auto r = read_as<command::StartMinecraft>(c.line);
    ASSERT_TRUE(r.refused()) << c.line;
    EXPECT_EQ(std::get<line::BadFields>(r.result).cmd, "start-minecraft");
    EXPECT_EQ(std::get<line::BadFields>(r.result).server_id, "s");
    EXPECT_EQ(std::get<line::BadFields>(r.result).error.message, c.why) << c.line;
  }
}

// The peer learns which member to mend when the server settings do not read in either
// form; any other fault keeps the general answer.
TEST(StartMinecraftRequest, UnreadableServerSettingsAreNamedToThePeer) {
  const std::string head = R"({"cmd":"start-minecraft","serverId":"s","javaPath":"java","workingDir":"srv",)";
  const std::string named =
      "The start-minecraft request's files.serverProperties must be an object whose values are texts, or a list "
      "of [key, value] pairs of texts.";
  const std::string general = "The start-minecraft request has missing or invalid fields.";
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {head + R"("files":{"serverProperties":{"max-players":20}}})", named},
      {head + R"("files":{"serverProperties":[["motd","hi","extra"]]}})", named},
      {head + R"("files":{"eula":true,"serverProperties":"motd=hi"}})", named},
      {head + R"("files":[true,[["motd"]]]})", named},
      {head + R"("files":{"serverProperties":{"motd":"hi"}},"memoryMb":-1})", general},
      {head + R"("files":{"eula":"yes"}})", general},
  };
  for (const Case& c : cases) {
    auto r = read_as<command::StartMinecraft>(c.line);
    ASSERT_TRUE(r.refused()) << c.line;
    const std::vector<Event> events = bad_fields_events(std::get<line::BadFields>(r.result));
    ASSERT_EQ(events.size(), 1u);
    const auto& error = std::get<event::Error>(events[0]);
    EXPECT_EQ(error.message, c.message) << c.line;
    EXPECT_EQ(error.code, "descriptor_invalid");
    EXPECT_EQ(error.server_id, "s");
  }
}

}  // namespace
}  // namespace vantrel::game::protocol
