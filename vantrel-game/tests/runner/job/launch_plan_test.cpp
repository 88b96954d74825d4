#include "game/runner/job/launch_plan.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/config/encoding.hpp"
#include "game/extensions/registry.hpp"
#include "game/runner/folder/runtime_lock.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/event_collector.hpp"
#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// A listening TCP socket or a bound UDP socket on 127.0.0.1:port; invalid when taken.
supervisor::unique_fd hold_port(std::uint16_t port, int type = SOCK_STREAM) {
  supervisor::unique_fd socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (type == SOCK_STREAM && ::listen(socket.get(), 1) != 0) return {};
  return socket;
}

// A TCP port on 127.0.0.1 that the kernel just handed out and took back.
std::uint16_t free_loopback_port() {
  supervisor::unique_fd socket = hold_port(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

// A game whose server program sits in its runtime folder, with a properties file, a JSON
// file, an acceptance file, one private TCP port and one save mount.
Value fixture_descriptor(std::uint16_t port) {
  return Value::parse(R"({
    "schema": 0, "id": "fixturegame", "name": "Fixture Game", "hosts": ["linux-x64"],
    "licence": {"name": "the Fixture terms", "url": "https://example.invalid/terms",
                "acceptVia": {"file": "eula.txt", "contents": "eula=true"}},
    "settings": [
      {"key": "motd", "type": "string", "label": "Message", "default": "Hello"},
      {"key": "maxPlayers", "type": "int", "label": "Slots", "default": 8, "min": 1, "max": 64},
      {"key": "password", "type": "string", "label": "Password", "default": null}
    ],
    "platforms": {"linux-x64": {
      "runtime": {"source": "direct", "url": "https://example.invalid/game.zip", "sha256": "00"},
      "launch": {"exe": "bin/server",
                 "args": ["--port", "{port:game}", "--motd", "{setting:motd}", "--password", "{setting:password}",
                          "--dir", "{serverDir}"],
                 "env": {"GAME_HOME": "{runtimeDir}"}, "cwd": "run"}}},
    "ready": {"marker": "Server ready"},
    "console": {"via": "stdin"},
    "stop": {"via": "console", "command": "quit"},
    "ports": [{"name": "game", "proto": "tcp", "port": )" +
                      std::to_string(port) + R"(, "expose": false}],
    "config": [
      {"file": "server.properties", "format": "properties",
       "keys": {"motd": "{setting:motd}", "max-players": "{setting:maxPlayers}", "server-port": "{port:game}",
                "rcon.password": "{secret:admin}", "password": "{setting:password}"}},
      {"file": "config/settings.json", "format": "json",
       "keys": {"game.maxPlayers": "{setting:maxPlayers}", "game.name": "{serverName}"}}
    ],
    "saves": {"mounts": [{"runtime": "Saves", "server": "world"}]}
  })");
}

// One start's inputs and folders: the runtime root with the installed game, and a
// server folder beside it.
struct Start {
  test::TempDir temp;
  fs::path root = temp / "runtimes";
  fs::path runtime = root / "fixturegame";
  fs::path server = temp / "servers" / "one";
  std::uint16_t port = free_loopback_port();
  Value descriptor = fixture_descriptor(port);
  std::map<std::string, core::json::Box> settings{{"motd", Value("Hi there")}};
  std::map<std::string, std::string> secrets{{"admin", "s3cret"}};
  std::optional<std::string> bind_address;
  std::optional<std::string> java_path;
  std::optional<std::string> import_folder;
  std::atomic<bool> stop{false};
  testing::EventCollector events;
  protocol::EventSink sink = events.sink();
  std::optional<SaveMountGuard> guard;
  std::optional<extensions::ExtensionRun> extension;

  Start() {
    fs::create_directories(runtime / "bin");
    test::write_file(runtime / "bin" / "server", "#!/bin/sh\nexit 0\n");
    fs::permissions(runtime / "bin" / "server", fs::perms(0644));
  }

  core::descriptor::GameDescriptor read_descriptor() const {
    auto read = core::descriptor::deserialize_game_descriptor(descriptor);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
    return read.value_or(core::descriptor::GameDescriptor{});
  }

  std::expected<LaunchPlan, RunnerError> prepare() {
    const core::descriptor::GameDescriptor game = read_descriptor();
    auto lock = lock_game_runtime(root, game);
    EXPECT_TRUE(lock.has_value());
    guard.reset();
    guard.emplace(runtime, root / ".vantrel-mounts-fixturegame.json", std::nullopt, std::move(*lock));
    if (game.extension) {
      auto prepared = extensions::prepare_extension(extensions::ExtensionStart{
          .descriptor = game,
          .server_id = "one",
          .runtime_root = root,
          .server_folder = server,
          .stop = std::make_shared<std::atomic<bool>>(false),
          .sink = sink,
          .open_prompt = std::make_shared<PromptSlot>(),
      });
      EXPECT_TRUE(prepared.has_value() && prepared->has_value());
      if (prepared && *prepared) extension = std::move(**prepared);
    }
    return prepare_launch(LaunchInputs{
        .stop = stop,
        .import_folder = import_folder,
        .server_id = "one",
        .server_folder = server,
        .descriptor = game,
        .platform = "linux-x64",
        .sink = sink,
        .runtime_folder = runtime,
        .server_name = "My Server",
        .settings = settings,
        .secrets = secrets,
        .bind_address = bind_address,
        .java_path = java_path,
        .extension = extension ? &*extension : nullptr,
        .mount_guard = *guard,
    });
  }
};

// Configuration files are replaced whole, never rewritten in place, and a file that
// receives a rendered secret ends readable by its owner alone; others keep their mode.
TEST(PrepareLaunch, ConfigurationFilesAreReplacedWholeWithTheirModeFollowingTheirSecrets) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> secrets;
    unsigned properties_mode;  // server.properties, 0644 before the start
  };
  const Case cases[] = {
      {"a rendered secret", {{"admin", "s3cret"}}, 0600},
      // Without a value the secret's key is removed, so the file receives no secret.
      {"no secret given", {}, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start start;
    if (c.secrets.empty()) {
      start.descriptor["config"][0]["keys"]["rcon.password"] = "{setting:password}";
    }
    start.secrets = c.secrets;
    fs::create_directories(start.server / "config");
    test::write_file(start.server / "server.properties", "rcon.password=old\nlevel-name=world\n");
    fs::permissions(start.server / "server.properties", fs::perms(0644));
    test::write_file(start.server / "config" / "settings.json", "{}");
    fs::permissions(start.server / "config" / "settings.json", fs::perms(0640));
    // A second name for the old file: a rewrite in place would change what it holds too.
    fs::create_hard_link(start.server / "server.properties", start.temp / "old.properties");

    auto plan = start.prepare();
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(test::read_file(start.temp / "old.properties"), "rcon.password=old\nlevel-name=world\n");
    const std::string now = test::read_file(start.server / "server.properties");
    EXPECT_NE(now.find("level-name=world\n"), std::string::npos) << now;
    EXPECT_EQ(now.find("rcon.password=old"), std::string::npos) << now;
    EXPECT_EQ(test::mode_of(start.server / "server.properties"), c.properties_mode);
    EXPECT_EQ(test::mode_of(start.server / "config" / "settings.json"), 0640u) << "no secret: its mode stays";
    for (const auto& entry : fs::directory_iterator(start.server)) {
      EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp")) << entry.path();
    }
  }
}

TEST(PrepareLaunch, WritesTheGamesFilesAndBuildsItsLaunch) {
  Start start;
  start.bind_address = "127.0.0.1";
  fs::create_directories(start.server);
  test::write_file(start.server / "server.properties", "# kept comment\nlevel-name=world\npassword=old\nmotd=old\n");
  fs::permissions(start.server / "server.properties", fs::perms(0644));

  auto plan = start.prepare();
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  const std::string port = std::to_string(start.port);

  // The settings are in the file, the unset one is gone, and the rest of its text stays
  // (keys the file lacked come after every line it had, its last empty line included).
  EXPECT_EQ(test::read_file(start.server / "server.properties"),
            "# kept comment\nlevel-name=world\nmotd=Hi there\n\nmax-players=8\nrcon.password=s3cret\nserver-port=" +
                port + "\n");
  EXPECT_EQ(test::mode_of(start.server / "server.properties"), 0600u) << "a file given a secret is the owner's alone";
  EXPECT_EQ(Value::parse(test::read_file(start.server / "config" / "settings.json")),
            Value::parse(R"({"game": {"maxPlayers": 8, "name": "My Server"}})"));
  EXPECT_EQ(test::mode_of(start.server / "config" / "settings.json"), 0600u);
  EXPECT_EQ(test::read_file(start.server / "eula.txt"), "eula=true");
  EXPECT_EQ(test::mode_of(start.server / "eula.txt"), 0600u);

  // The launch line: the program made runnable, the rendered arguments (an unset
  // setting takes its flag along), the rendered environment, the working folder.
  const supervisor::ProcessLaunch& launch = plan->engine->launch;
  EXPECT_EQ(launch.program, (start.runtime / "bin" / "server").string());
  EXPECT_EQ(test::mode_of(start.runtime / "bin" / "server") & 0111, 0111u);
  EXPECT_EQ(launch.args, (std::vector<std::string>{"--port", port, "--motd", "Hi there", "--dir", start.server}));
  EXPECT_EQ(launch.env.at("GAME_HOME"), start.runtime.string());
  EXPECT_TRUE(launch.env_remove.empty());
  EXPECT_EQ(plan->working_folder, start.server / "run");
  EXPECT_TRUE(fs::is_directory(plan->working_folder));
  EXPECT_EQ(plan->ports, (std::map<std::string, std::uint16_t>{{"game", start.port}}));

  // Supervision: the marker, the console, the descriptor's stop plan.
  const supervisor::EngineSettings& settings = plan->engine->settings;
  EXPECT_EQ(settings.ready_marker, "Server ready");
  EXPECT_TRUE(std::holds_alternative<supervisor::ConsoleViaStdin>(settings.console_route));
  EXPECT_TRUE(std::holds_alternative<supervisor::NoPresence>(settings.presence_rule));
  ASSERT_EQ(settings.stop_plan.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<supervisor::ConsoleStopStep>(settings.stop_plan[0].kind));
  EXPECT_EQ(std::get<supervisor::ConsoleStopStep>(settings.stop_plan[0].kind).command, "quit");
  EXPECT_FALSE(plan->rcon.has_value());
  EXPECT_FALSE(plan->readiness_access.has_value());
  EXPECT_FALSE(plan->players_access.has_value());

  // The save links come last, and the tree is spawned under their owner.
  ASSERT_NE(plan->engine->job, nullptr);
  EXPECT_EQ(plan->engine->job, start.guard->job);
  EXPECT_TRUE(plan->engine->job->name().starts_with("Global\\VantrelSave-"));
  EXPECT_EQ(fs::read_symlink(start.runtime / "Saves"), fs::canonical(start.server / "world"));

  // The port is free for the game again.
  EXPECT_TRUE(hold_port(start.port).valid());
}

TEST(PrepareLaunch, ATakenPortIsRefusedBeforeAnyGameFileIsWritten) {
  Start start;
  supervisor::unique_fd taken = hold_port(start.port);
  ASSERT_TRUE(taken.valid());
  EXPECT_EQ(start.prepare(),
            std::unexpected(RunnerError{
                RunnerErrorCode::port_unavailable,
                "Port " + std::to_string(start.port) + " is already in use. Stop the other server and try again."}));
  EXPECT_FALSE(fs::exists(start.server / "server.properties"));
  EXPECT_FALSE(fs::exists(start.server / "eula.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(start.runtime / "Saves")));
}

TEST(PrepareLaunch, PortsAreReservedByNumberAndProtocol) {
  struct Case {
    const char* second_proto;
    bool refused;
  };
  for (const Case& c : {Case{"tcp", true}, Case{"udp", false}}) {
    Start start;
    start.descriptor["ports"].push_back(
        Value{{"name", "query"}, {"proto", c.second_proto}, {"port", start.port}, {"expose", false}});
    auto plan = start.prepare();
    EXPECT_EQ(!plan.has_value(), c.refused) << c.second_proto;
    if (!plan) {
      EXPECT_EQ(plan.error().code, RunnerErrorCode::port_unavailable);
    } else {
      // Both sockets were closed again.
      EXPECT_TRUE(hold_port(start.port).valid());
      EXPECT_TRUE(hold_port(start.port, SOCK_DGRAM).valid());
    }
  }
}

TEST(PrepareLaunch, EachRefusalComesAtItsStep) {
  struct Case {
    std::string name;
    std::function<void(Start&)> change;
    RunnerError error;
    bool server_folder_made;
  };
  const std::vector<Case> cases = {
      {"stop raised",
       [](Start& s) { s.stop = true; },
       {RunnerErrorCode::spawn_failed, "The start was cancelled."},
       false},
      {"all interfaces",
       [](Start& s) { s.bind_address = "0.0.0.0"; },
       {RunnerErrorCode::descriptor_invalid, "Game servers must bind to loopback behind the gateway."},
       false},
      {"host name",
       [](Start& s) { s.bind_address = "localhost"; },
       {RunnerErrorCode::descriptor_invalid, "Game servers must bind to loopback behind the gateway."},
       false},
      {"staged world that is not there",
       [](Start& s) { s.import_folder = "/staged"; },
       {RunnerErrorCode::import_failed, "The imported world can't be found on this computer. Import it again."},
       true},
      {"staged world before the bind address",
       [](Start& s) {
         s.import_folder = "staged";
         s.bind_address = "0.0.0.0";
       },
       {RunnerErrorCode::import_failed, "The imported world's folder must be an absolute path."},
       true},
      {"stop raised before the staged world",
       [](Start& s) {
         s.stop = true;
         s.import_folder = "staged";
       },
       {RunnerErrorCode::spawn_failed, "The start was cancelled."},
       false},
      {"missing program",
       [](Start& s) { fs::remove(s.runtime / "bin" / "server"); },
       {RunnerErrorCode::spawn_failed, "The downloaded runtime does not contain this game's server executable."},
       true},
      {"line break in a properties value",
       [](Start& s) { s.secrets["admin"] = "a\nb"; },
       {RunnerErrorCode::descriptor_invalid,
        "A setting contains a newline that this configuration format cannot store."},
       true},
      {"toml file",
       [](Start& s) {
         s.descriptor["config"].push_back(Value{{"file", "x.toml"}, {"format", "toml"}, {"keys", {{"a", "b"}}}});
       },
       {RunnerErrorCode::descriptor_invalid,
        "This runner supports JSON, INI and properties configuration files. This game's format needs an engine "
        "extension."},
       true},
      {"console secret missing",
       [](Start& s) {
         s.descriptor["console"] = Value{{"via", "rcon"}, {"rcon", {{"port", "game"}, {"secret", "rconpw"}}}};
       },
       {RunnerErrorCode::descriptor_invalid, "The host has not provided the server's console secret."},
       true},
  };
  for (const Case& c : cases) {
    Start start;
    c.change(start);
    EXPECT_EQ(start.prepare(), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(fs::exists(start.server), c.server_folder_made) << c.name;
    EXPECT_TRUE(hold_port(start.port).valid()) << c.name << ": the reserved port was let go";
    EXPECT_FALSE(fs::exists(fs::symlink_status(start.runtime / "Saves"))) << c.name;
  }
}

TEST(PrepareLaunch, AnRconConsoleIsReachedOnLoopbackWithItsSecret) {
  Start start;
  start.descriptor["console"] =
      Value{{"via", "rcon"}, {"rcon", {{"port", "game"}, {"secret", "admin"}, {"protocol", "webrcon"}}}};
  auto plan = start.prepare();
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  ASSERT_TRUE(plan->rcon.has_value());
  EXPECT_EQ(plan->rcon->address, "127.0.0.1:" + std::to_string(start.port));
  EXPECT_EQ(plan->rcon->password, "s3cret");
  EXPECT_EQ(plan->rcon->protocol, core::descriptor::RconProtocol::webrcon);
  EXPECT_TRUE(std::holds_alternative<supervisor::RconTarget>(plan->engine->settings.console_route));
}

TEST(PrepareLaunch, AnIniFileGoesBackInTheEncodingItCameIn) {
  Start start;
  start.descriptor["config"] =
      Value::array({Value{{"file", "Game.ini"}, {"format", "ini"}, {"keys", {{"[Server]Name", "{serverName}"}}}}});
  fs::create_directories(start.server);
  test::write_file(start.server / "Game.ini",
                   core::config::encode_config_text("[Server]\r\nName=old\r\nOther=1\r\n",
                                                    core::config::ConfigEncoding::Utf16LeBom));
  ASSERT_TRUE(start.prepare().has_value());
  EXPECT_EQ(test::read_file(start.server / "Game.ini"),
            core::config::encode_config_text("[Server]\r\nName=My Server\r\nOther=1\r\n",
                                             core::config::ConfigEncoding::Utf16LeBom));
}

TEST(PrepareLaunch, AJavaGameKeepsOnlyTheJavaOptionsItSetsItself) {
  Start start;
  auto& launch = start.descriptor["platforms"]["linux-x64"]["launch"];
  launch["program"] = "java";
  launch["exe"] = "server.jar";
  launch["env"] = Value{{"JAVA_TOOL_OPTIONS", "-Xmx1G"}};
  start.java_path = "/opt/java/bin/java";
  auto plan = start.prepare();
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->engine->launch.program, "/opt/java/bin/java");
  EXPECT_EQ(plan->engine->launch.env.at("JAVA_TOOL_OPTIONS"), "-Xmx1G");
  EXPECT_EQ(plan->engine->launch.env_remove, (std::vector<std::string>{"_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"}));
}

TEST(PrepareLaunch, AnExtensionThatStopsTheServerGetsItsStepAndItsAccess) {
  Start start;
  const std::uint16_t rest = free_loopback_port();
  start.descriptor["extension"] = Value{{"name", "palworld"}, {"config", {{"restPort", "rest"}}}};
  start.descriptor["stop"] = Value{{"via", "extension"}};
  start.descriptor["ports"].push_back(Value{{"name", "rest"}, {"proto", "tcp"}, {"port", rest}, {"expose", false}});

  auto plan = start.prepare();
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  const extensions::ResolvedAccess access{.ports = {{"rest", rest}}, .secrets = {{"admin", "s3cret"}}};
  EXPECT_EQ(plan->readiness_access, access);
  EXPECT_EQ(plan->players_access, access);
  const supervisor::StopPlan& steps = plan->engine->settings.stop_plan;
  ASSERT_EQ(steps.size(), 3u);
  const auto* step = std::get_if<supervisor::ExtensionStopStep>(&steps[0].kind);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->label, "the palworld extension");
  EXPECT_NE(step->hook, nullptr);

  // Without the admin password the start is refused before the launch.
  Start unprovided;
  unprovided.descriptor = start.descriptor;
  unprovided.descriptor["ports"][1]["port"] = rest;
  unprovided.secrets.erase("admin");
  unprovided.descriptor["config"] = Value::array();
  EXPECT_EQ(unprovided.prepare(),
            std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid,
                                        "The host has not provided the password for the server's admin API."}));
}

}  // namespace
}  // namespace vantrel::game::runner
