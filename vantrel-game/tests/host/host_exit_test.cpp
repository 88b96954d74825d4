#include "game/host/host_exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "game/host/host_loop.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using test::HostClient;
using test::HostProcess;

constexpr auto kStillRunning = std::chrono::milliseconds(1500);

TEST(HostExit, IdleHostExitsUnlessAnApplicationIsConnected) {
  test::TempDir dir;
  {
    HostProcess host = HostProcess::start(dir / "a", {}, {{"VANTREL_HOST_IDLE_SECS", "1"}});
    ASSERT_TRUE(host.wait_listening());
    const auto status = host.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(test::exit_code_of(*status), 0);
    EXPECT_FALSE(fs::exists(dir / "a" / "host.json"));
  }
  {
    HostProcess host = HostProcess::start(dir / "b", {}, {{"VANTREL_HOST_IDLE_SECS", "1"}});
    ASSERT_TRUE(host.wait_listening());
    auto observer = HostClient::connect(dir / "b" / "host.sock");
    ASSERT_TRUE(observer);
    observer->send(R"({"cmd":"hello","protocol":1,"observer":true})");
    ASSERT_TRUE(observer->event_of("ready"));
    EXPECT_TRUE(host.wait_exit(std::chrono::seconds(10)));
    // Idle exits send no event.
    EXPECT_TRUE(observer->closed_within(test::long_wait));
  }
  {
    HostProcess host = HostProcess::start(dir / "c", {}, {{"VANTREL_HOST_IDLE_SECS", "+1"}});
    ASSERT_TRUE(host.wait_listening());
    auto application = HostClient::connect(dir / "c" / "host.sock");
    ASSERT_TRUE(application);
    EXPECT_FALSE(host.wait_exit(kStillRunning));
    application.reset();
    EXPECT_TRUE(host.wait_exit(std::chrono::seconds(10)));
  }
}

TEST(HostExit, SignalsStopTheHostOnce) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  HostProcess host = HostProcess::start(folder);
  ASSERT_TRUE(host.wait_listening());
  auto first = HostClient::connect(folder / "host.sock");
  auto second = HostClient::connect(folder / "host.sock");
  ASSERT_TRUE(first && second);
  first->send(R"({"cmd":"status"})");
  ASSERT_TRUE(first->next_line());
  second->send(R"({"cmd":"status"})");
  ASSERT_TRUE(second->next_line());

  ::kill(host.pid(), SIGTERM);
  ASSERT_TRUE(host.line_with("Stopping 0 server(s) and exiting."));
  ::kill(host.pid(), SIGHUP);
  EXPECT_EQ(first->next_line(), R"({"event":"shutdown-complete"})");
  EXPECT_EQ(second->next_line(), R"({"event":"shutdown-complete"})");
  const auto status = host.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(test::exit_code_of(*status), 0);
  host.read_rest();
  std::size_t stopping = 0;
  for (const auto& line : host.lines()) stopping += line.find("Stopping 0 server(s)") != std::string::npos;
  EXPECT_EQ(stopping, 1u);
  EXPECT_FALSE(fs::exists(folder / "host.json"));
  EXPECT_FALSE(fs::exists(folder / "host.pid"));
  EXPECT_TRUE(fs::exists(folder / "host.lock"));
  EXPECT_TRUE(fs::exists(folder / "host.sock"));
}

TEST(HostExit, TheParentsEndHandsOffAndStops) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  supervisor::ChildCommand sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"1000"};
  auto parent = supervisor::spawn_child(sleeper);
  ASSERT_TRUE(parent);
  HostProcess host = HostProcess::start(folder, {"--parent", std::to_string(parent->handle->pid())});
  ASSERT_TRUE(host.wait_listening());
  auto client = HostClient::connect(folder / "host.sock");
  ASSERT_TRUE(client);
  client->send(R"({"cmd":"status"})");
  ASSERT_TRUE(client->next_line());

  (void)parent->handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
  (void)parent->handle->wait();
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(folder / "host.json"); }));
  EXPECT_EQ(client->next_line(), R"({"event":"handed-off"})");
  EXPECT_EQ(client->next_line(), R"({"event":"shutdown-complete"})");
  EXPECT_TRUE(host.line_with("The app that started this host has gone; stopping its servers."));
  ASSERT_TRUE(host.wait_exit());
}

TEST(HostExit, HandoverWithoutServersEndsWithoutAnEvent) {
  test::TempDir dir;
  HostProcess host = HostProcess::start(dir / "h");
  ASSERT_TRUE(host.wait_listening());
  auto client = HostClient::connect(dir / "h" / "host.sock");
  ASSERT_TRUE(client);
  client->send(R"({"cmd":"handover"})");
  EXPECT_TRUE(host.line_with("Handing over: the host exits when its last server stops."));
  ASSERT_TRUE(host.wait_exit());
  EXPECT_EQ(client->next_line(), std::nullopt);
}

TEST(HostExit, AClientThatNeverReadsDoesNotHoldTheExit) {
  test::TempDir dir;
  HostProcess host = HostProcess::start(dir / "h");
  ASSERT_TRUE(host.wait_listening());
  auto stalled = HostClient::connect(dir / "h" / "host.sock");
  ASSERT_TRUE(stalled);
  // Far more answers than a socket holds (30,000 lines of 45 bytes against a send buffer
  // of about 200 KiB), and never a read; few enough that a loaded machine answers them all
  // well before the shutdown's deadline. The host stops reading a client with that much
  // unsent, so the requests are written on a thread of their own, whose last writes wait
  // in the socket until the host has gone.
  std::string requests;
  for (int i = 0; i < 30'000; ++i) requests += "{\"cmd\":\"status\"}\n";
  std::thread writer([&] { (void)stalled->send_raw(requests); });
  auto other = HostClient::connect(dir / "h" / "host.sock");
  if (other) other->send(R"({"cmd":"shutdown"})");
  const auto status = other ? host.wait_exit() : std::nullopt;
  if (!status) (void)host.stop(SIGKILL);  // lets the writer go
  writer.join();
  ASSERT_TRUE(other);
  ASSERT_TRUE(status);
  EXPECT_EQ(test::exit_code_of(*status), 0);
  EXPECT_EQ(other->next_line(), R"({"event":"shutdown-complete"})");
}

TEST(HostExit, IdleLimitFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 300},           {"abc", 300}, {"-5", 300}, {"", 300}, {"+", 300}, {"+60", 60}, {"0", 0}, {"7", 7},
      {"99999999999999999999", 300},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(idle_limit_from(text).count(), seconds) << text.value_or("unset");
}

}  // namespace
}  // namespace vantrel::game::host
