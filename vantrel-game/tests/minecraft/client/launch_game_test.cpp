#include "game/minecraft/client/launch_game.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json/parse.hpp"
#include "game/minecraft/client/installed_version.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/job/tree.hpp"
#include "support/fake_client_jar.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

TEST(MaskAccessToken, TheTokenNeverShows) {
  const std::vector<std::string> args{"-cp",       "a.jar",     "M",       "--accessToken", "tok",
                                      "--session", "token:tok", "tok-tok", "--username",    "Steve"};
  EXPECT_EQ(mask_access_token("/usr/bin/java", args, "tok"),
            (std::vector<std::string>{"/usr/bin/java", "-cp", "a.jar", "M", "--accessToken", "***", "--session",
                                      "***en:***", "***-***", "--username", "Steve"}));
  std::vector<std::string> unchanged{"/j"};
  unchanged.insert(unchanged.end(), args.begin(), args.end());
  EXPECT_EQ(mask_access_token("/j", args, ""), unchanged);
}

TEST(MaskAccessToken, TheCommandLineShowsNoTokenWhereverTheVersionPutsIt) {
  auto record = core::minecraft::version_info_from_value(Value{
      {"id", "1.8.9"},
      {"type", "release"},
      {"mainClass", "M"},
      {"minecraftArguments", "--accessToken ${auth_access_token} --session token:${auth_session} --uuid ${uuid}"}});
  ASSERT_TRUE(record.has_value());
  ClientLaunchOptions options;
  options.baseDir = "/b";
  options.instanceDir = "/i";
  options.gameVersion = "1.8.9";
  options.version = InstalledVersion{"1.8.9", *record, std::nullopt, std::nullopt};
  options.platform = {"linux", "amd64", ":", "64"};
  for (std::string token : {"tok", ""}) {
    options.player = ClientPlayer{"Steve", "0123-4567", token};
    const std::vector<std::string> args = build_client_launch_args(options);
    ::testing::internal::CaptureStdout();
    print_client_command("/usr/bin/java", args, token);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.ends_with("\n"));
    auto line = core::json::parse_value(out);
    ASSERT_TRUE(line.has_value() && line->is_array()) << out;
    EXPECT_EQ(line->at(0), "/usr/bin/java");
    ASSERT_EQ(line->size(), args.size() + 1);
    if (token.empty()) {
      for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(line->at(i + 1), args[i]);
    } else {
      EXPECT_EQ(out.find("tok"), std::string::npos) << out;
      // Every occurrence goes, even inside a longer word.
      EXPECT_NE(out.find(R"("--accessToken","***","--session","***en:***")"), std::string::npos) << out;
    }
  }
}

TEST(ClientPlayerInput, MembersThatAreNoTextsAreEmpty) {
  struct Case {
    std::string text;
    std::string name, uuid, token;
  };
  const std::vector<Case> cases{
      {R"({"name":"Steve","uuid":"0123-4567","accessToken":"tok"})", "Steve", "0123-4567", "tok"},
      {R"({"name":5,"uuid":null})", "", "", ""},
      {"[1,2]", "", "", ""},
      {"\"text\"", "", "", ""},
  };
  for (const Case& c : cases) {
    auto player = parse_client_player(c.text);
    ASSERT_TRUE(player.has_value()) << c.text;
    EXPECT_EQ(player->name, c.name);
    EXPECT_EQ(player->uuid, c.uuid);
    EXPECT_EQ(player->accessToken, c.token);
  }
  for (std::string not_json : {"", "{", "name=Steve"}) {
    auto player = parse_client_player(not_json);
    ASSERT_FALSE(player.has_value()) << not_json;
    EXPECT_EQ(player.error(), "The player must be JSON on stdin.");
  }
}

// The launcher as a real process (tests/programs/client_launcher), its game the fake client.
class ClientLauncher : public ::testing::Test {
 protected:
  test::TempDir base;
  test::TempDir instance_root;
  fs::path instance = instance_root / "My Instance";

  ClientLauncher() {
    fs::create_directories(base / "versions/1.20.1");
    fs::create_directories(instance);
    test::write_file(base / "versions/1.20.1/1.20.1.jar", test::fake_client_jar());
    auto record = core::minecraft::version_info_from_value(
        Value{{"id", "1.20.1"},
              {"type", "release"},
              {"mainClass", "FakeClient"},
              {"arguments",
               {{"jvm", {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"}},
                {"game",
                 {"--username", "${auth_player_name}", "--accessToken", "${auth_access_token}", "--gameDir",
                  "${game_directory}"}}}}});
    test::write_file(base / "versions/1.20.1/1.20.1.json", write_version_info_json(*record));
  }

  struct Launch {
    supervisor::ChildProcess launcher;
    pid_t game = 0;
    std::string first_line;
  };

  // Starts the launcher with the player on its standard input and reads its first line.
  Launch start(std::string mode, std::string java = "java") {
    supervisor::ChildCommand command;
    command.program = std::string(VANTREL_TEST_PROGRAMS) + "/client_launcher";
    command.args = {java, base.path().string(), instance.string(), "1.20.1", "1.20.1", "-Dfake.mode=" + mode};
    command.stdin_mode = supervisor::Stdio::pipe;
    command.stdout_mode = supervisor::Stdio::pipe;
    command.stderr_mode = supervisor::Stdio::pipe;
    auto child = supervisor::spawn_child(std::move(command));
    if (!child) throw std::runtime_error("the launcher did not start");
    Launch launch{std::move(*child), 0, {}};
    (void)supervisor::write_all(launch.launcher.stdin_pipe.get(),
                                R"({"name":"Steve","uuid":"0123-4567","accessToken":"tok"})");
    launch.launcher.stdin_pipe.reset();
    char c = 0;
    while (::read(launch.launcher.stdout_pipe.get(), &c, 1) == 1 && c != '\n') launch.first_line.push_back(c);
    if (auto value = core::json::parse_value(launch.first_line); value && value->contains("pid")) {
      launch.game = value->at("pid").get<pid_t>();
    }
    return launch;
  }

  // The fake client's record, once it has written it.
  std::string game_record() const {
    const fs::path record = instance / "fake-client.txt";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(record)) {
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(20ms);
    }
    return test::read_file(record);
  }

  static std::string owner_of(const std::string& record) {
    const std::size_t at = record.find("owner=");
    return at == std::string::npos ? "" : record.substr(at + 6, record.find('\n', at) - at - 6);
  }

  static std::string error_text(Launch& launch) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(launch.launcher.stderr_pipe.get(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
};

TEST_F(ClientLauncher, TheGameRunsOwnedInTheInstanceAndTheLauncherEndsWithItsStatus) {
  Launch launch = start("exit:3");
  ASSERT_GT(launch.game, 0) << launch.first_line;
  EXPECT_EQ(launch.first_line, fmt::format("{{\"pid\":{}}}", launch.game));
  const std::string record = game_record();
  EXPECT_NE(record.find("--accessToken\ntok\n--gameDir\n" + instance.string() + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("cwd=" + instance.string() + "\n"), std::string::npos) << record;
  EXPECT_TRUE(owner_of(record).starts_with("VantrelGame-")) << record;
  auto status = launch.launcher.handle->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST_F(ClientLauncher, ATerminationSignalReachesTheGame) {
  Launch launch = start("sleep");
  ASSERT_GT(launch.game, 0) << launch.first_line;
  const std::string record = game_record();
  ASSERT_FALSE(record.empty());
  // While it runs: its marker, its folder and its input as the launch set them.
  const std::string environ = test::read_file(fmt::format("/proc/{}/environ", launch.game));
  EXPECT_NE(environ.find(std::string("VANTREL_GAME_OWNER=") + owner_of(record) + '\0'), std::string::npos);
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", launch.game)), instance);
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", launch.game)), "/dev/null");

  ASSERT_EQ(::kill(launch.launcher.handle->pid(), SIGTERM), 0);
  auto status = launch.launcher.handle->wait();
  ASSERT_TRUE(status.has_value());
  // Java ends on SIGTERM with 128 + 15 of its own, and the launcher follows.
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 143);
}

TEST_F(ClientLauncher, AGameIgnoringTerminationIsKilledTenSecondsLater) {
  Launch launch = start("ignore-term");
  ASSERT_GT(launch.game, 0) << launch.first_line;
  ASSERT_FALSE(game_record().empty());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(launch.launcher.handle->pid(), SIGTERM), 0);
  auto status = launch.launcher.handle->wait();
  ASSERT_TRUE(status.has_value());
  // The game died of the SIGKILL, and the launcher of the same signal.
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 9s);
}

TEST_F(ClientLauncher, AGameKilledBySignalTakesTheLauncherWithIt) {
  Launch launch = start("kill-self");
  ASSERT_GT(launch.game, 0) << launch.first_line;
  auto status = launch.launcher.handle->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);  // a shell would report 137
}

TEST_F(ClientLauncher, KillingTheLauncherEndsTheGame) {
  Launch launch = start("sleep");
  ASSERT_GT(launch.game, 0) << launch.first_line;
  const std::string owner = owner_of(game_record());
  ASSERT_FALSE(owner.empty());
  ASSERT_EQ(::kill(launch.launcher.handle->pid(), SIGKILL), 0);
  (void)launch.launcher.handle->wait();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<std::uint32_t> left;
  do {
    auto owned = supervisor::find_owned_processes(owner);
    ASSERT_TRUE(owned.has_value());
    left = *owned;
    if (left.empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(left.empty());
}

TEST_F(ClientLauncher, AJavaThatDoesNotExistIsReported) {
  Launch launch = start("exit:0", (base / "no-java").string());
  EXPECT_EQ(launch.first_line, "");
  EXPECT_EQ(error_text(launch), "Minecraft could not be started: No such file or directory\n");
  auto status = launch.launcher.handle->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
