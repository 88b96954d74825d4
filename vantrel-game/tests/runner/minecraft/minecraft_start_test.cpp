#include "game/runner/minecraft/minecraft_start.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "supervisor/process_engine/stop_run.hpp"
#include "supervisor/thread.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/fake_minecraft_server.hpp"
#include "support/free_port.hpp"
#include "support/http_fixture.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using protocol::Event;
using protocol::command::StartMinecraft;
using testing::events_of;

// One Minecraft job on its own thread, as the dispatcher starts it.
class MinecraftRun {
 public:
  ~MinecraftRun() {
    request_stop();
    if (thread_) (void)thread_->join();
  }

  void start(StartMinecraft request) {
    auto thread = supervisor::spawn_thread(
        supervisor::ThreadOptions{.name = std::string(kMinecraftLifecycleThread), .stack_size = 16 << 20},
        [job = MinecraftJob{.server_id = "srv-1",
                            .request = std::move(request),
                            .stop = stop,
                            .status = status,
                            .sink = collector_.sink()}]() mutable { minecraft_lifecycle_thread(std::move(job)); });
    ASSERT_TRUE(thread.has_value());
    thread_.emplace(std::move(*thread));
  }

  // As the dispatcher's `stop`: "stopping", then the flag.
  void request_stop() {
    {
      std::lock_guard guard(status->lock);
      if (status->state == run_state::starting || status->state == run_state::running) {
        status->state = std::string(run_state::stopping);
      }
    }
    stop->store(true);
  }

  // True once the job's thread has ended by itself within the long wait.
  bool ends() {
    return test::eventually([&] { return thread_->is_finished(); });
  }

  // The first event of kind E that `match` accepts, waiting for it.
  template <class E>
  std::optional<E> wait_for(const std::function<bool(const E&)>& match = [](const E&) { return true; }) {
    std::optional<E> found;
    test::eventually([&] {
      for (const auto& e : events_of<E>(collector_.events())) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::optional<protocol::event::ServerLog> wait_for_line(std::string_view text) {
    return wait_for<protocol::event::ServerLog>(
        [text](const protocol::event::ServerLog& log) { return log.line.find(text) != std::string::npos; });
  }

  std::vector<Event> events() const { return collector_.events(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& log : events_of<protocol::event::ServerLog>(events())) out.push_back(log.line);
    return out;
  }
  // The events other than console lines and statistics, in order.
  std::vector<std::string> tags() const { return testing::event_tags(events()); }

  std::string state() const {
    std::lock_guard guard(status->lock);
    return status->state;
  }

  supervisor::SharedFlag stop = supervisor::make_shared_flag();
  std::shared_ptr<JobStatus> status = std::make_shared<JobStatus>();

 private:
  testing::EventCollector collector_;
  std::optional<supervisor::ThreadHandle<void>> thread_;
};

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A server folder holding the fake server's jar and its steering file.
struct ServerFolder {
  test::TempDir dir;
  fs::path folder = dir / "server";

  explicit ServerFolder(std::string_view steering = "") {
    test::install_fake_minecraft_server(folder);
    test::write_file(folder / "fake-server.properties", steering);
  }

  StartMinecraft java_request() const {
    return StartMinecraft{.server_id = "srv-1",
                          .java_path = "java",
                          .jar_path = "server.jar",
                          .working_dir = folder.string(),
                          .memory_mb = 256};
  }
};

TEST(MinecraftStart, JavaRunsWithItsHeapAndNoguiAndOnlyHarmlessPluginEnvironment) {
  ServerFolder server("print-env=MY_VAR,Ld_Library_Path,my_java_options\n");
  StartMinecraft request = server.java_request();
  request.memory_mb = 1024;
  request.plugin_env = {{"Ld_Library_Path", "/evil"}, {"MY_VAR", "kept"}, {"my_java_options", "-Dx=y"}};
  MinecraftRun run;
  run.start(request);

  ASSERT_TRUE(run.wait_for<protocol::event::ServerStarted>());
  EXPECT_EQ(run.state(), run_state::running);
  // The statistics follow every two seconds once the server is up.
  auto stats = run.wait_for<protocol::event::Stats>();
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->rss_kb, 0u);
  const auto lines = run.lines();
  for (std::string_view line : {"jvm-args: -Xmx1024M -Xms1024M", "command: server.jar nogui", "env MY_VAR=kept",
                                "env Ld_Library_Path unset", "env my_java_options unset"}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }
  {
    std::lock_guard guard(run.status->lock);
    EXPECT_NE(run.status->console_input, nullptr);
    EXPECT_FALSE(run.status->rcon.has_value());
  }

  run.request_stop();
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.events().back(), Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
  EXPECT_EQ(run.tags(), (std::vector<std::string>{"server-started", "server-stopped"}));
  EXPECT_EQ(run.state(), run_state::stopped);
  EXPECT_EQ(test::read_file(server.folder / "world/level.dat"), "saved on stop\n");
  std::lock_guard guard(run.status->lock);
  EXPECT_EQ(run.status->console_input, nullptr);
}

TEST(MinecraftStart, AWorldSetAsideByAnInterruptedRestoreIsPutBackBeforeTheServerRuns) {
  ServerFolder server;
  // Killed between the two renames of the world: the player's world waits under its
  // set-aside name, and nothing stands in its place.
  fs::create_directories(server.folder / "world.vantrel-replaced");
  test::write_file(server.folder / "world.vantrel-replaced" / "level.dat", "the player's world");
  fs::create_directories(server.dir / ".server.restoring" / "world");
  MinecraftRun run;
  run.start(server.java_request());

  ASSERT_TRUE(run.wait_for<protocol::event::ServerStarted>());
  EXPECT_EQ(test::read_file(server.folder / "world" / "level.dat"), "the player's world");
  EXPECT_FALSE(fs::exists(server.folder / "world.vantrel-replaced"));
  EXPECT_FALSE(fs::exists(server.dir / ".server.restoring"));
  run.request_stop();
  ASSERT_TRUE(run.ends());
}

TEST(MinecraftStart, WithRconTheStartWaitsForListAndThePasswordNeverShows) {
  ServerFolder server("rcon-delay-ms=1500\necho-password=true\n");
  const std::uint16_t rcon_port = test::free_loopback_port();
  const std::string password = "pw-Secret-123";
  StartMinecraft request = server.java_request();
  request.rcon_port = rcon_port;
  request.rcon_password = password;
  request.files = protocol::MinecraftFiles{
      .eula = true,
      .server_properties = std::vector<protocol::PropertyPair>{
          {"enable-rcon", "true"}, {"rcon.port", std::to_string(rcon_port)}, {"rcon.password", password}}};
  MinecraftRun run;
  run.start(request);

  ASSERT_TRUE(run.wait_for<protocol::event::ServerStarted>());
  // The server wrote this just before it answered "list" for the first time.
  EXPECT_TRUE(fs::exists(server.folder / "list-answered"));
  EXPECT_EQ(test::read_file(server.folder / "eula.txt").find("eula=true"), 0u);
  {
    std::lock_guard guard(run.status->lock);
    ASSERT_TRUE(run.status->rcon.has_value());
    EXPECT_EQ(run.status->rcon->address, fmt::format("127.0.0.1:{}", rcon_port));
    EXPECT_EQ(run.status->rcon->protocol, supervisor::RconProtocol::minecraft);
    EXPECT_EQ(*run.status->console_secrets, std::vector<std::string>{password});
  }
  run.request_stop();
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.events().back(), Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
  const auto lines = run.lines();
  EXPECT_TRUE(has_line(lines, "[Server thread/INFO]: RCON password is [redacted] (from server.properties)"));
  for (const std::string& line : lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
  EXPECT_TRUE(fs::exists(server.folder / "world/level.dat"));
}

TEST(MinecraftStart, ARconPortWithoutAPasswordIsNoRouteAndHidesNothing) {
  ServerFolder server;
  StartMinecraft request = server.java_request();
  request.rcon_port = test::free_loopback_port();
  request.rcon_password = "";
  MinecraftRun run;
  run.start(request);
  ASSERT_TRUE(run.wait_for<protocol::event::ServerStarted>());
  std::lock_guard guard(run.status->lock);
  EXPECT_FALSE(run.status->rcon.has_value());
  EXPECT_TRUE(run.status->console_secrets->empty());
}

TEST(MinecraftStart, AServerThatEndsByItselfHasCrashedEvenWithCodeZero) {
  for (const int code : {0, 7}) {
    ServerFolder server(fmt::format("exit-after-ready={}\n", code));
    MinecraftRun run;
    run.start(server.java_request());
    ASSERT_TRUE(run.ends());
    auto crashed = run.wait_for<protocol::event::ServerCrashed>();
    ASSERT_TRUE(crashed.has_value());
    EXPECT_EQ(crashed->code, code);
    EXPECT_TRUE(has_line(crashed->tail, "[Server thread/INFO]: Starting minecraft server version fake"));
    EXPECT_EQ(run.state(), run_state::crashed);
    EXPECT_TRUE(events_of<protocol::event::ServerStopped>(run.events()).empty());
  }
}

TEST(MinecraftStart, ABedrockServerThatIgnoresStopIsKilledAfterItsGrace) {
  // Should an install run after all, it reaches no vendor.
  test::TestNetworkScope network;
  test::TempDir dir;
  test::write_executable(dir / "bedrock_server",
                         "#!/bin/sh\ntrap '' TERM\necho 'Server started.'\n"
                         "while read -r line; do echo \"ignored: $line\"; done\nexec sleep 1000\n");
  MinecraftRun run;
  run.start(StartMinecraft{.server_id = "srv-1",
                           .java_path = "java",
                           .working_dir = dir.path().string(),
                           .install = protocol::Install{.loader = "vanilla"},
                           .exe_path = "bedrock_server",
                           .ready_marker = "Server started."});
  ASSERT_TRUE(run.wait_for<protocol::event::ServerStarted>());
  const Clock::time_point asked = Clock::now();
  run.request_stop();
  ASSERT_TRUE(run.wait_for_line("ignored: stop").has_value());
  ASSERT_TRUE(run.ends());
  const auto took = Clock::now() - asked;
  EXPECT_EQ(run.events().back(), Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
  // The Bedrock plan: "stop", 8 s, then the kill; the default plan would wait 30 s first.
  EXPECT_GE(took, std::chrono::milliseconds(7500));
  EXPECT_LT(took, std::chrono::seconds(25));
  // With an executable named, nothing was installed.
  EXPECT_FALSE(fs::exists(dir / ".vantrel-loader.json"));
}

TEST(MinecraftStart, RefusalsBeforeTheRunGiveTheErrorThenServerStopped) {
  test::HttpFixture busy;
  ServerFolder server;
  StartMinecraft no_jar = server.java_request();
  no_jar.jar_path.reset();
  StartMinecraft no_memory = server.java_request();
  no_memory.memory_mb.reset();
  StartMinecraft port_in_use = server.java_request();
  port_in_use.demux =
      protocol::DemuxSpec{.listen_port = busy.port(), .java = {"127.0.0.1", 1}, .signaling = {"127.0.0.1", 1}};
  StartMinecraft no_folder = server.java_request();
  no_folder.working_dir = "";
  struct Case {
    const char* what;
    StartMinecraft request;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no jar", no_jar, "descriptor_invalid", "The server's jar was not given."},
      {"no memory", no_memory, "descriptor_invalid", "The server's memory was not given."},
      {"listener port taken", port_in_use, "spawn_failed",
       "The crossplay listener could not be opened: Address already in use"},
  };
  for (const Case& c : cases) {
    MinecraftRun run;
    run.start(c.request);
    ASSERT_TRUE(run.ends()) << c.what;
    const std::vector<Event> expected = {
        protocol::event::Error{.server_id = "srv-1", .code = c.code, .message = c.message},
        protocol::event::ServerStopped{.server_id = "srv-1"}};
    EXPECT_EQ(run.events(), expected) << c.what;
    EXPECT_EQ(run.state(), run_state::stopped) << c.what;
  }
  MinecraftRun run;
  run.start(no_folder);
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.tags(), (std::vector<std::string>{"error", "server-stopped"}));
}

TEST(MinecraftStart, AMissingFolderWithoutFilesIsNotMadeAndTheStartCrashesWithoutCode) {
  test::TempDir dir;
  StartMinecraft request{.server_id = "srv-1",
                         .java_path = "java",
                         .jar_path = "server.jar",
                         .working_dir = (dir / "missing").string(),
                         .memory_mb = 256};
  MinecraftRun run;
  run.start(request);
  ASSERT_TRUE(run.ends());
  auto crashed = run.wait_for<protocol::event::ServerCrashed>();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->code, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

class MinecraftInstallStart : public ::testing::Test {
 protected:
  test::MinecraftVendorsFixture vendors;
  test::TempDir dir;
  fs::path folder = dir / "server";

  StartMinecraft install_request() const {
    return StartMinecraft{.server_id = "srv-1",
                          .java_path = "java",
                          .working_dir = folder.string(),
                          .memory_mb = 256,
                          .install = protocol::Install{.loader = "vanilla", .version = "1.21.1"}};
  }
};

TEST_F(MinecraftInstallStart, TheInstalledJarRunsAndTheInstallSpeaksOnTheConsole) {
  vendors.publish_minecraft({{"1.21.1", test::fake_minecraft_server_jar(), 17}}, "1.21.1");
  MinecraftRun run;
  run.start(install_request());
  ASSERT_TRUE(run.wait_for<protocol::event::ServerStarted>());
  const auto hosts = events_of<protocol::event::ServerLog>(run.events());
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts.front().stream, "host");
  EXPECT_EQ(hosts.front().line.rfind("[Vantrel] ", 0), 0u) << hosts.front().line;
  EXPECT_TRUE(has_line(run.lines(), "jvm-args: -Xmx256M -Xms256M"));
  EXPECT_TRUE(has_line(run.lines(), "command: " + (folder / "server.jar").string() + " nogui"));
  run.request_stop();
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.events().back(), Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
}

TEST_F(MinecraftInstallStart, AFailedInstallIsAFetchFailureAndAStopDuringItIsNoError) {
  supervisor::MinecraftVendors unreachable = supervisor::minecraft_vendors();
  const supervisor::MinecraftVendors reachable = unreachable;
  unreachable.mojang.address = "https://127.0.0.1:" + std::to_string(test::free_loopback_port());
  supervisor::set_minecraft_vendors(unreachable);
  {
    MinecraftRun run;
    run.start(install_request());
    ASSERT_TRUE(run.ends());
    const auto errors = events_of<protocol::event::Error>(run.events());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "fetch_failed");
    EXPECT_TRUE(errors[0].message.ends_with(" could not be reached. Check your internet connection and try again."))
        << errors[0].message;
    EXPECT_EQ(run.tags(), (std::vector<std::string>{"error", "server-stopped"}));
  }
  supervisor::set_minecraft_vendors(reachable);

  // The server jar stalls half way; the stop cancels the install.
  const std::string jar = test::fake_minecraft_server_jar();
  vendors.publish_minecraft({{"1.21.1", jar, 17}}, "1.21.1");
  const test::PublishedVersion published{"1.21.1", jar, 17};
  vendors.http().route(test::MinecraftVendorsFixture::server_jar_path(published), [jar](const test::FixtureRequest&) {
    test::FixtureReply reply;
    reply.body = test::FixtureBody::text(jar);
    reply.stall_after = jar.size() / 2;
    return reply;
  });
  MinecraftRun run;
  run.start(install_request());
  ASSERT_TRUE(test::eventually(
      [&] { return !vendors.http().requests_to(test::MinecraftVendorsFixture::server_jar_path(published)).empty(); }));
  run.request_stop();
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.tags(), (std::vector<std::string>{"server-stopped"}));
  EXPECT_EQ(run.events().back(), Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
  EXPECT_EQ(run.state(), run_state::stopped);
}

bool accepts_connections(std::uint16_t port) {
  supervisor::unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TEST(MinecraftStart, TheListenerAndTheCompanionLiveExactlyAsLongAsTheRun) {
  ServerFolder server;
  test::write_executable(server.folder / "companion.sh",
                         "#!/bin/sh\necho \"$$\" > companion.pid\necho 'listening for Bedrock'\nexec sleep 1000\n");
  StartMinecraft request = server.java_request();
  const std::uint16_t listen_port = test::free_loopback_port();
  request.demux = protocol::DemuxSpec{.listen_port = listen_port,
                                      .java = {"127.0.0.1", test::free_loopback_port()},
                                      .signaling = {"127.0.0.1", test::free_loopback_port()}};
  request.companion = protocol::Companion{.label = "Geyser",
                                          .program = (server.folder / "companion.sh").string(),
                                          .cwd = server.folder.string(),
                                          .wait_for = (server.folder / "server.jar").string()};
  MinecraftRun run;
  run.start(request);
  ASSERT_TRUE(run.wait_for<protocol::event::ServerStarted>());
  ASSERT_TRUE(run.wait_for_line("[Geyser] listening for Bedrock").has_value());
  EXPECT_TRUE(has_line(run.lines(), "[Geyser] server.jar ready, starting Geyser"));
  EXPECT_TRUE(accepts_connections(listen_port));
  const pid_t companion = static_cast<pid_t>(std::stol(test::read_file(server.folder / "companion.pid")));

  run.request_stop();
  ASSERT_TRUE(run.ends());
  EXPECT_FALSE(test::process_alive(companion));
  EXPECT_FALSE(accepts_connections(listen_port));
  EXPECT_EQ(run.events().back(), Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
}

}  // namespace
}  // namespace vantrel::game::runner
