#include "game/host/device_link/device_console_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/minecraft/settings.hpp"
#include "game/host/loop.hpp"
#include "game/host/main.hpp"
#include "support/host_client.hpp"
#include "support/scripted_worker_log.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using host_consoles::ConsoleReply;

ConsoleReply answered(std::string text) { return ConsoleReply(std::move(text)); }
ConsoleReply refused(std::string text) { return ConsoleReply(std::unexpect, std::move(text)); }

// A host loop on a thread of this process, so that the test can call its console backend
// as the device WebSocket server does; its workers are the scripted worker, which answers
// a console command with the command's own text (or as its script says).
struct HostInThisProcess {
  test::TempDir dir;
  fs::path worker_log = dir / "worker.log";
  std::shared_ptr<host_consoles::HostConsoles> consoles;
  std::optional<HostSender> post;
  std::thread loop;
  std::optional<test::HostClient> client;

  HostInThisProcess() {
    ::setenv("VANTREL_HOST_DIR", (dir / "h").c_str(), 1);
    ::setenv("SCRIPTED_WORKER_LOG", worker_log.c_str(), 1);
    ::unsetenv("VANTREL_SEAL_KEY_FILE");
    auto startup = start_host(HostOptions{});
    if (!startup || !*startup) {
      ADD_FAILURE() << "the host did not start";
      return;
    }
    std::promise<void> ready;
    HostLoopOptions options;
    options.watch_signals = false;
    options.worker_program = test::test_program("scripted_host");
    options.on_consoles = [this](std::shared_ptr<host_consoles::HostConsoles> given) { consoles = std::move(given); };
    options.on_ready = [this, &ready](HostSender sender) {
      post = std::move(sender);
      ready.set_value();
    };
    loop = std::thread([startup = std::move(**startup), options = std::move(options)]() mutable {
      EXPECT_TRUE(run_host(std::move(startup), std::move(options)));
    });
    ready.get_future().wait();
    client = test::HostClient::connect(dir / "h" / "host.sock");
    EXPECT_TRUE(client);
  }

  ~HostInThisProcess() {
    if (!loop.joinable()) return;
    // As when the application goes: every server stops and the loop ends.
    (void)post->send(ParentGone{});
    post.reset();
    loop.join();
  }

  void start(const Value& request) {
    ASSERT_TRUE(client->send(request));
    ASSERT_TRUE(client->event_of("server-started"));
  }

  // The lines the workers received, in order, without the host's own status polls.
  [[nodiscard]] std::vector<std::string> worker_lines() const { return test::scripted_worker_requests(worker_log); }

  // Waits for the worker to have received `count` lines; the last one.
  std::string worker_line(std::size_t count) const {
    EXPECT_TRUE(test::eventually([&] { return worker_lines().size() >= count; }));
    const auto lines = worker_lines();
    return lines.size() >= count ? lines[count - 1] : "";
  }

  // Everything the client got before the answer to a status request.
  std::vector<Value> events_until_status() {
    client->send(R"({"cmd":"status"})");
    std::vector<Value> events;
    while (auto event = client->next_event()) {
      if ((*event)["event"] == "status") break;
      events.push_back(std::move(*event));
    }
    return events;
  }
};

Value start_request(std::string_view server_id) {
  return Value{{"cmd", "start"}, {"serverId", server_id}, {"descriptor", {{"id", "fixture"}}}, {"reqId", "r1"}};
}

std::string console_request(std::string_view command, std::uint64_t number, std::string_view server_id = "s1") {
  return Value{
      {"cmd", "console"}, {"command", command}, {"reqId", fmt::format("device-{}", number)}, {"serverId", server_id}}
      .dump();
}

TEST(DeviceConsoleCommands, RelaysUnderTheHostsOwnIdsAndAnswersOnlyTheCaller) {
  HostInThisProcess host;
  // Before the server runs, and once it has stopped, the caller hears so at once.
  EXPECT_EQ(host.consoles->send_console_command("s1", "list"), refused("The server is not running."));
  host.start(start_request("s1"));
  const std::size_t before = host.worker_lines().size();

  EXPECT_EQ(host.consoles->send_console_command("s1", "list"), answered("list"));
  EXPECT_EQ(host.worker_line(before + 1), console_request("list", 1));
  EXPECT_EQ(host.consoles->send_console_command("s1", "say hi"), answered("say hi"));
  EXPECT_EQ(host.worker_line(before + 2), console_request("say hi", 2));

  // The clients see the answers as host console lines of the server, never as the
  // worker's console responses.
  const auto events = host.events_until_status();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Value{{"event", "server-log"}, {"line", "list"}, {"serverId", "s1"}, {"stream", "host"}}));
  EXPECT_EQ(events[1]["line"], "say hi");

  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  ASSERT_TRUE(host.client->event_of("server-stopped"));
  EXPECT_EQ(host.consoles->send_console_command("s1", "list"), refused("The server is not running."));
  EXPECT_EQ(host.consoles->list_consoles(), std::vector<std::string>{});
}

TEST(DeviceConsoleCommands, ASilentWorkerLeavesTheCallerWithoutAnAnswerAfterTenSeconds) {
  HostInThisProcess host;
  host.start(start_request("s1"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(host.consoles->send_console_command("s1", "ignore"), refused("The server did not answer."));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST(DeviceConsoleCommands, ACrowdedTableNeverFailsACallerStillWaiting) {
  HostInThisProcess host;
  host.start(start_request("s1"));
  const std::size_t before = host.worker_lines().size();

  // One caller waits; then 257 commands whose callers have already gone.
  auto waiting = std::async(std::launch::async, [&] { return host.consoles->send_console_command("s1", "hold"); });
  ASSERT_EQ(host.worker_line(before + 1), console_request("hold", 1));
  for (int i = 0; i < 257; ++i) {
    auto reply = supervisor::make_bounded_channel<ConsoleReply>(1);
    ASSERT_TRUE(host.post->send(DeviceConsoleCommand{"s1", "hold", std::move(reply.sender)}));
  }
  ASSERT_EQ(host.worker_line(before + 258), console_request("hold", 258));

  // The next relay cleans the table; the worker then answers everything it held.
  EXPECT_EQ(host.consoles->send_console_command("s1", "release"), answered("released"));
  EXPECT_EQ(waiting.get(), answered("held"));
}

TEST(DeviceConsoleCommands, AWorkerWithNoRoomRefusesTheCommandAndKeepsRunning) {
  HostInThisProcess host;
  host.start(start_request("s1"));
  ASSERT_TRUE(host.client->send(R"({"cmd":"console","serverId":"s1","command":"pid","reqId":"pid"})"));
  const pid_t worker = std::stoi(host.client->event_of("console-response").value()["response"].get<std::string>());
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  // A worker that takes nothing is given commands until one is refused for want of room,
  // smaller ones each time, the last shorter than the browser's.
  int sent = 0;
  for (const int length : {60'000, 1'000, 1}) {
    const std::string command(static_cast<std::size_t>(length), 'x');
    while (true) {
      ASSERT_LT(sent, 400) << "never refused";
      ASSERT_TRUE(
          host.client->send(Value{{"cmd", "console"}, {"serverId", "s1"}, {"command", command}, {"reqId", sent++}}));
      ASSERT_TRUE(host.client->send(R"({"cmd":"status"})"));
      const auto answer = host.client->next_event();
      ASSERT_TRUE(answer);
      if ((*answer)["event"] == "status") continue;
      EXPECT_EQ(answer->value("code", ""), "busy") << answer->dump();
      ASSERT_TRUE(host.client->event_of("status"));
      break;
    }
  }
  EXPECT_EQ(host.consoles->send_console_command("s1", "list"),
            refused("This server is not taking commands this fast. Try again in a moment."));
  // Resumed, it has what it was given, and takes commands again.
  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  EXPECT_TRUE(test::eventually([&] { return host.consoles->send_console_command("s1", "list") == answered("list"); }));
}

// The scripted worker answers "whitelist reload" as typed, so a reply of the typed
// command means it was relayed unchanged.
struct WhitelistCase {
  const char* label;
  std::optional<std::string> properties;
  std::optional<std::string> whitelist;  // before
  std::string command;
  std::optional<std::string> after;  // whitelist.json afterwards (nothing: no file)
  std::optional<std::string> note;   // the console note; nothing: relayed as typed
};

TEST(DeviceConsoleCommands, OfflineServersGetTheirWhitelistFromTheHost) {
  HostInThisProcess host;
  const fs::path folder = host.dir / "mc";
  fs::create_directories(folder);
  host.start(Value{{"cmd", "start-minecraft"}, {"serverId", "mc"}, {"workingDir", folder.string()}, {"reqId", "r"}});

  const std::string steve = core::minecraft::offline_player_uuid("steve");
  const std::string offline = "motd=x\r\nonline-mode = false\r\n";
  const std::vector<WhitelistCase> cases = {
      {"add over an empty list", offline, "[]", "whitelist add Steve",
       "[\n  {\n    \"name\": \"Steve\",\n    \"uuid\": \"5627dd98-e6be-3c21-b8a8-e92344183641\"\n  }\n]",
       "[Vantrel] Added Steve to the whitelist (offline-mode server)"},
      {"add with no file", "online-mode=false", std::nullopt, "/WHITELIST ADD steve",
       fmt::format("[\n  {{\n    \"name\": \"steve\",\n    \"uuid\": \"{}\"\n  }}\n]", steve),
       "[Vantrel] Added steve to the whitelist (offline-mode server)"},
      {"add replaces the name in any case, at the end", offline,
       R"([{"uuid":"u","name":"Steve"},"keep",{"name":"Alex","uuid":"a","extra":1}])", "whitelist add steve",
       nlohmann::json::parse(
           fmt::format(R"(["keep",{{"extra":1,"name":"Alex","uuid":"a"}},{{"name":"steve","uuid":"{}"}}])", steve))
           .dump(2),
       "[Vantrel] Added steve to the whitelist (offline-mode server)"},
      {"remove leaves what is not that player", offline, R"([{"name":"steve"},7,{"name":"STEVE"},{"name":"Steven"}])",
       "whitelist remove Steve", "[\n  7,\n  {\n    \"name\": \"Steven\"\n  }\n]",
       "[Vantrel] Removed Steve from the whitelist (offline-mode server)"},
      {"a list that is no array is kept", offline, R"({"name":"Steve"})", "whitelist add Steve", R"({"name":"Steve"})",
       std::nullopt},
      {"a list that is no JSON is kept", offline, "[{", "whitelist add Steve", "[{", std::nullopt},
      {"online servers look players up themselves", "online-mode=true\n", "[]", "whitelist add Steve", "[]",
       std::nullopt},
      {"the key must be exact", "Online-Mode=false\n", std::nullopt, "whitelist add Steve", std::nullopt, std::nullopt},
      {"no properties", std::nullopt, std::nullopt, "whitelist add Steve", std::nullopt, std::nullopt},
      {"other access changes are the server's", offline, "[]", "op Steve", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(folder / "server.properties");
    fs::remove(folder / "whitelist.json");
    if (c.properties) test::write_file(folder / "server.properties", *c.properties);
    if (c.whitelist) test::write_file(folder / "whitelist.json", *c.whitelist);
    struct stat before {};
    const bool existed = ::stat((folder / "whitelist.json").c_str(), &before) == 0;

    const std::size_t lines_before = host.worker_lines().size();
    const std::string sent = c.note ? "whitelist reload" : c.command;
    EXPECT_EQ(host.consoles->send_console_command("mc", c.command), answered(sent));
    EXPECT_EQ(nlohmann::json::parse(host.worker_line(lines_before + 1))["command"], sent);

    std::optional<std::string> after;
    if (fs::exists(folder / "whitelist.json")) after = test::read_file(folder / "whitelist.json");
    EXPECT_EQ(after, c.after);
    struct stat now {};
    if (c.note && existed && ::stat((folder / "whitelist.json").c_str(), &now) == 0) {
      EXPECT_NE(now.st_ino, before.st_ino) << "written in place";
    }

    const auto events = host.events_until_status();
    std::vector<std::string> shown;
    for (const auto& event : events) shown.push_back(event["line"].get<std::string>());
    std::vector<std::string> expected;
    if (c.note) expected.push_back(*c.note);
    expected.push_back(sent);
    EXPECT_EQ(shown, expected);
    if (c.note) {
      EXPECT_EQ(host.consoles->read_console("mc", 0, supervisor::device_ws::every_kept_line).lines.back(), *c.note);
    }
  }
}

TEST(DeviceConsoleCommands, AWhitelistWriteThatFailsKeepsTheOldList) {
  HostInThisProcess host;
  const fs::path folder = host.dir / "mc";
  fs::create_directories(folder);
  host.start(Value{{"cmd", "start-minecraft"}, {"serverId", "mc"}, {"workingDir", folder.string()}, {"reqId", "r"}});
  test::write_file(folder / "server.properties", "online-mode=false\n");
  const std::string old_list = R"([{"name":"Alex","uuid":"a"}])";
  test::write_file(folder / "whitelist.json", old_list);

  // Files of this process may not grow past 20 bytes while the command runs: the new
  // list stops part-way.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto reply = host.consoles->send_console_command("mc", "whitelist add Steve");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);

  EXPECT_EQ(reply, answered("whitelist add Steve"));
  EXPECT_EQ(test::read_file(folder / "whitelist.json"), old_list);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"server.properties", "whitelist.json"}));
}

}  // namespace
}  // namespace vantrel::game::host
