#include "game/runner/minecraft/minecraft_launch.hpp"

#include <gtest/gtest.h>

namespace vantrel::game::runner {
namespace {

TEST(PluginEnv, KeepsOnlyNamesThatCannotSteerTheRuntimes) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"MY_VAR", true},
      {"Ld_Library_Path", false},
      {"my_java_options", false},
      {"ld_preload", false},
      {"LD", true},
      {"Path", false},
      {"PATHS", true},
      {"DYLD_INSERT_LIBRARIES", false},
      {"_java_options", false},
      {"X_JAVA_TOOL_OPTIONS_Y", false},
      {"JDK_JAVA_OPTIONS", false},
      {"home", false},
      {"RUBYOPT", false},
      {"perl5opt", false},
      {"CLASSPATH", false},
      {"java_home", false},
      {"PYTHONPATH", false},
      {"node_options", false},
      {"JAVA_HOME_X", true},
      {"GEYSER_PORT", true},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_plugin_env(c.name), c.kept) << c.name;
}

TEST(MinecraftLaunch, ProgramArgumentsAndStopPlanFollowTheRequest) {
  const std::filesystem::path folder = "/srv/mc";
  struct Case {
    const char* what;
    MinecraftLaunchInputs inputs;
    MinecraftLaunch launch;
  };
  const Case cases[] = {
      {"memory and jar",
       {.server_folder = folder, .java = "/usr/bin/java", .jar = "server.jar", .memory_mb = 4096},
       {"/usr/bin/java", {"-Xmx4096M", "-Xms4096M", "-jar", "server.jar", "nogui"}, false}},
      {"an argument file needs no jar or memory",
       {.server_folder = folder, .java = "java", .java_args = std::vector<std::string>{"@user_jvm_args.txt"}},
       {"java", {"@user_jvm_args.txt", "nogui"}, false}},
      {"arguments win over jar and memory",
       {.server_folder = folder,
        .java = "java",
        .jar = "s.jar",
        .java_args = std::vector<std::string>{"-jar", "x.jar"},
        .memory_mb = 1024},
       {"java", {"-jar", "x.jar", "nogui"}, false}},
      {"relative Bedrock server",
       {.server_folder = folder, .exe_path = "bedrock_server", .java = "java", .jar = "s.jar", .memory_mb = 1024},
       {"/srv/mc/bedrock_server", {}, true}},
      {"absolute Bedrock server in capitals",
       {.server_folder = folder, .exe_path = "/opt/bds/BEDROCK_SERVER.exe", .java = "java"},
       {"/opt/bds/BEDROCK_SERVER.exe", {}, true}},
      {"another program",
       {.server_folder = folder, .exe_path = "bin/server", .java = "java"},
       {"/srv/mc/bin/server", {}, false}},
      {"Bedrock only in a folder name",
       {.server_folder = folder, .exe_path = "bedrock_server/", .java = "java"},
       {"/srv/mc/bedrock_server/", {}, false}},
  };
  for (const Case& c : cases) {
    auto launch = plan_minecraft_launch(c.inputs);
    ASSERT_TRUE(launch.has_value()) << c.what;
    EXPECT_EQ(*launch, c.launch) << c.what;
  }
}

TEST(MinecraftLaunch, JavaWithoutArgumentsNeedsTheJarThenTheMemory) {
  const auto no_jar = plan_minecraft_launch({.server_folder = "/srv", .java = "java", .memory_mb = 1024});
  EXPECT_EQ(no_jar,
            std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid, "The server's jar was not given."}));
  const auto no_memory = plan_minecraft_launch({.server_folder = "/srv", .java = "java", .jar = "server.jar"});
  EXPECT_EQ(no_memory,
            std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid, "The server's memory was not given."}));
  EXPECT_EQ(plan_minecraft_launch({.server_folder = "/srv", .java = "java"}), no_jar);
}

}  // namespace
}  // namespace vantrel::game::runner
