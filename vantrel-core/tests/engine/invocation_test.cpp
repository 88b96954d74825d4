#include "core/engine/invocation.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace vantrel::core::engine {
namespace {

using descriptor::CwdBase;
using descriptor::GameDescriptor;
using descriptor::Launch;
using json::Value;

GameDescriptor with_launch(Launch launch, std::string name = "Alpine Quest") {
  GameDescriptor d;
  d.name = std::move(name);
  d.platforms["linux-x64"].launch = std::move(launch);
  return d;
}

LaunchContext context_with(std::initializer_list<std::pair<const char*, Value>> settings) {
  LaunchContext context;
  for (const auto& [key, value] : settings) context.settings[key] = value;
  context.ports["game"] = 7777;
  context.server_dir = "/srv/one";
  context.runtime_dir = "/rt/alpine";
  context.bind_address = "127.0.0.1";
  return context;
}

std::vector<std::string> built_args(std::vector<std::string> args, const LaunchContext& context) {
  Launch launch;
  launch.exe = "server";
  launch.args = std::move(args);
  auto built = build_invocation(with_launch(std::move(launch)), "linux-x64", context);
  EXPECT_TRUE(built.has_value()) << built.error();
  return built ? built->args : std::vector<std::string>{};
}

TEST(BuildInvocation, UnsetLonePlaceholderTakesItsFlagAlong) {
  const LaunchContext unset = context_with({{"motd", Value(nullptr)},
                                            {"a", Value(nullptr)},
                                            {"b", Value(nullptr)},
                                            {"mode", Value("fast")},
                                            {"name", Value(nullptr)},
                                            {"empty", Value("")}});
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    Args built;
  };
  const Case cases[] = {
      {{"--port", "{port:game}", "--motd", "{setting:motd}", "-nosteam"}, {"--port", "7777", "-nosteam"}},
      {{"-x", "{setting:a}", "{setting:b}"}, {}},
      {{"-x", "{setting:empty}"}, {"-x", ""}},
      {{"-{setting:mode}", "{setting:a}"}, {"-fast"}},  // a flag holding a placeholder stays
      {{"+set", "hostname", "{setting:name}"}, {"+set", "hostname"}},
      {{"--motd={setting:motd}", "-v"}, {"-v"}},
      {{"--motd", "x{setting:motd}"}, {"--motd"}},
      {{"--motd", "{setting:motd}{setting:a}"}, {"--motd"}},
      {{"", "{setting:motd}"}, {""}},
      {{"-a", "{{", "{setting:motd}"}, {"-a", "{"}},
      {{"{setting:motd}", "-x"}, {"-x"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(built_args(c.args, unset), c.built) << ::testing::PrintToString(c.args);
  }
}

TEST(BuildInvocation, CopiesExeCwdAndBaseAndRendersEnvironment) {
  Launch launch;
  launch.exe = "bin/{serverDir}";
  launch.env = {{"B_PATH", "{runtimeDir}/lib"}, {"A_MOTD", "{setting:motd}"}, {"C", "plain"}};
  launch.cwd_base = CwdBase::runtime;

  auto built = build_invocation(with_launch(launch), "linux-x64", context_with({{"motd", Value(nullptr)}}));
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->exe, "bin/{serverDir}");
  EXPECT_EQ(built->cwd, ".");
  EXPECT_EQ(built->cwd_base, CwdBase::runtime);
  EXPECT_EQ(built->env, (std::map<std::string, std::string>{{"B_PATH", "/rt/alpine/lib"}, {"C", "plain"}}));
  EXPECT_TRUE(built->args.empty());

  launch.cwd = "{serverDir}/Linux";
  built = build_invocation(with_launch(launch), "linux-x64", context_with({{"motd", Value("hi")}}));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->cwd, "{serverDir}/Linux");
  EXPECT_EQ(built->env.at("A_MOTD"), "hi");
}

TEST(BuildInvocation, FailuresInStepOrder) {
  Launch launch;
  launch.args = {"{setting:motd}", "{port:query}"};
  launch.env = {{"A", "{secret:rcon}"}};
  const LaunchContext context = context_with({{"motd", Value(nullptr)}});

  EXPECT_EQ(build_invocation(with_launch(launch), "win32-x64", context).error(),
            "Alpine Quest cannot be hosted on this computer.");
  EXPECT_EQ(build_invocation(with_launch(launch, ""), "LINUX-X64", context).error(),
            "This game cannot be hosted on this computer.");
  EXPECT_EQ(build_invocation(with_launch(launch), "linux-x64", context).error(),
            "this server has no port called \"query\" to start with.");
  launch.args.pop_back();
  EXPECT_EQ(build_invocation(with_launch(launch), "linux-x64", context).error(),
            "this server has no \"rcon\" password to start with.");
}

// Runs the echo program with the arguments and returns the arguments it received.
std::vector<std::string> received_by_child(const std::vector<std::string>& args) {
  const std::string program = std::string(VANTREL_TEST_PROGRAMS) + "/engine_argv_echo";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<std::string> received;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\0', start);
    received.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return received;
}

TEST(BuildInvocation, ValuesStaySingleArgumentsUpToTheChild) {
  Launch launch;
  launch.exe = "server";
  launch.args = {"-name", "{setting:name}", "--motd={setting:motd}", "{serverDir}", "-port", "{port:game}"};
  LaunchContext context = context_with(
      {{"name", Value("My \"Best\" Server; rm -rf ~ $HOME 'x'")}, {"motd", Value("Grüße, 世界 🌍  two  spaces\\")}});
  context.server_dir = "/srv/with space/ünï";

  auto built = build_invocation(with_launch(launch), "linux-x64", context);
  ASSERT_TRUE(built.has_value()) << built.error();
  const std::vector<std::string> expected = {"-name",
                                             "My \"Best\" Server; rm -rf ~ $HOME 'x'",
                                             "--motd=Grüße, 世界 🌍  two  spaces\\",
                                             "/srv/with space/ünï",
                                             "-port",
                                             "7777"};
  EXPECT_EQ(built->args, expected);
  EXPECT_EQ(received_by_child(built->args), expected);
}

}  // namespace
}  // namespace vantrel::core::engine
