#include "game/host/device_link/device_tunnel.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/host/device_link/device_link.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/job/tree.hpp"
#include "support/child_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

using namespace std::chrono_literals;

std::string proc_text(std::uint32_t pid, const char *what) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::optional<std::uint32_t> read_pid_file(const std::filesystem::path &path) {
  std::ifstream file(path);
  std::uint32_t pid = 0;
  if (file >> pid) return pid;
  return std::nullopt;
}

bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0; }

// A linked device whose tunnel is the fake program, scripted through its steps
// file.
class DeviceTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    steps_env_.emplace("FAKE_TUNNEL_STEPS", (folder / "steps").string());
    link.socket_config.wireproxy_path = test::test_program("fake_tunnel");
    link.socket_config.conf_path = (folder / "tunnel.conf").string();
    test::write_file(folder / "tunnel.conf", "[Interface]\nPrivateKey = k\n");
  }
  std::optional<test::ScopedEnv> steps_env_;

  void script(const std::string &steps) { test::write_file(folder / "steps", steps); }

  std::vector<std::string> kept_lines() {
    std::lock_guard guard(link.tunnel_output->lock);
    return {link.tunnel_output->lines.begin(), link.tunnel_output->lines.end()};
  }

  test::TempDir folder;
  DeviceLink link;
};

TEST_F(DeviceTunnel, RunsAsAnOwnedTreeAndKeepsItsLastTwentyLinesWorthShowing) {
  std::string steps = "pid-file " + (folder / "pid").string() + "\n";
  for (int i = 1; i <= 25; ++i) {
    steps += "out line " + std::to_string(i) + "\n";
    steps += "err 2024/01/01 00:00:00 DEBUG: peer(abc) - Sending keepalive packet\n";
  }
  steps += "out-crlf last with crlf\nexit 1\n";
  script(steps);
  ASSERT_TRUE(start_device_tunnel(link).has_value());
  ASSERT_TRUE(test::eventually([&] { return read_pid_file(folder / "pid").has_value(); }));
  const std::uint32_t pid = *read_pid_file(folder / "pid");
  const std::string cmdline = proc_text(pid, "cmdline");
  const std::string environ = proc_text(pid, "environ");
  ASSERT_TRUE(test::eventually(
      [&] { return link.tunnel && supervisor::try_wait_process(*link.tunnel).value_or(std::nullopt); }, 10s));
  // The pipes end with the program; the watchers have then read everything.
  ASSERT_TRUE(test::eventually([&] { return kept_lines().size() == 20 && kept_lines().back() == "last with crlf"; }));
  const auto lines = kept_lines();
  EXPECT_EQ(lines.front(), "line 7");
  for (const auto &line : lines) EXPECT_EQ(line.find("keepalive"), std::string::npos) << line;
  if (!cmdline.empty()) {
    EXPECT_NE(cmdline.find(std::string("-c\0", 3) + link.socket_config.conf_path), std::string::npos);
    EXPECT_NE(environ.find("VANTREL_GAME_OWNER=VantrelGame-"), std::string::npos);
  }
}

TEST_F(DeviceTunnel, AProgramThatCannotStartLeavesNothingBehind) {
  link.socket_config.wireproxy_path = (folder / "no-such-proxy").string();
  const auto started = start_device_tunnel(link);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "The device's tunnel could not start: No such file or directory");
  EXPECT_FALSE(link.tunnel.has_value());
}

TEST_F(DeviceTunnel, DroppingTheLinkEndsTheWholeTreeAndDeletesTheConfig) {
  script("grandchild " + (folder / "grandchild").string() + "\n");
  ASSERT_TRUE(start_device_tunnel(link).has_value());
  ASSERT_TRUE(test::eventually([&] { return read_pid_file(folder / "grandchild").has_value(); }));
  const std::uint32_t grandchild = *read_pid_file(folder / "grandchild");
  const std::uint32_t child = link.tunnel->pid;
  drop_device_link(std::move(link));
  EXPECT_TRUE(test::eventually([&] { return process_gone(child) && process_gone(grandchild); }));
  EXPECT_FALSE(std::filesystem::exists(folder / "tunnel.conf"));
  EXPECT_FALSE(supervisor::device_ws::device_ws_slot_filled());
}

TEST_F(DeviceTunnel, StartingAgainEndsTheProgramStillRunning) {
  script("pid-file " + (folder / "pid").string() + "\n");
  ASSERT_TRUE(start_device_tunnel(link).has_value());
  ASSERT_TRUE(test::eventually([&] { return read_pid_file(folder / "pid").has_value(); }));
  const std::uint32_t first = *read_pid_file(folder / "pid");
  std::filesystem::remove(folder / "pid");
  ASSERT_TRUE(start_device_tunnel(link).has_value());
  EXPECT_TRUE(test::eventually([&] { return process_gone(first); }));
  drop_device_link(std::move(link));
}

TEST(DeviceTunnelRestartDelay, GrowsFromNoneToFiveMinutes) {
  const std::vector<std::int64_t> expected = {0, 0, 5, 30, 60, 300, 300};
  for (std::uint32_t count = 0; count < expected.size(); ++count) {
    EXPECT_EQ(device_tunnel_restart_delay(count).count(), expected[count]) << count;
  }
}

// The tick's look at a linked device whose tunnel dies right after each start,
// on a clock the test moves.
TEST(DeviceLinkTick, ATunnelThatKeepsDyingIsRestartedAfterGrowingDelays) {
  test::TempDir folder;
  const test::ScopedEnv steps_env("FAKE_TUNNEL_STEPS", (folder / "steps").string());
  test::write_file(folder / "steps", "out it broke\nexit 1\n");
  test::write_file(folder / "tunnel.conf", "");
  HostState state;
  state.link.emplace();
  state.link->socket_config.wireproxy_path = test::test_program("fake_tunnel");
  state.link->socket_config.conf_path = (folder / "tunnel.conf").string();
  auto now = HostClock::now();

  // Waits for the running program to end, then ticks at `now`.
  auto tick_after_exit = [&] {
    EXPECT_TRUE(test::eventually(
        [&] { return state.link->tunnel && supervisor::try_wait_process(*state.link->tunnel).value_or(std::nullopt); },
        10s));
    EXPECT_TRUE(test::eventually(
        [&] {
          std::lock_guard guard(state.link->tunnel_output->lock);
          return !state.link->tunnel_output->lines.empty();
        },
        10s));
    return test::capture_stderr([&] { device_link_tick(state, now); });
  };

  std::string log = test::capture_stderr([&] { device_link_tick(state, now); });
  EXPECT_NE(log.find("] Started the device's tunnel again."), std::string::npos) << log;

  for (const int delay : {0, 5, 30, 60, 300, 300}) {
    SCOPED_TRACE(delay);
    now += 5s;
    log = tick_after_exit();
    EXPECT_NE(log.find("] The device's tunnel exited (exit code 1). Its last lines:"), std::string::npos) << log;
    EXPECT_NE(log.find("]    it broke"), std::string::npos) << log;
    if (delay == 0) {
      // The first restart is at once, in the same look, and announces no wait.
      EXPECT_EQ(log.find("Starting it again in"), std::string::npos) << log;
      EXPECT_NE(log.find("Started the device's tunnel again."), std::string::npos) << log;
      continue;
    }
    EXPECT_NE(log.find("] Starting it again in " + std::to_string(delay) + " s."), std::string::npos) << log;
    EXPECT_FALSE(state.link->tunnel.has_value());
    if (delay > 5) {
      now += std::chrono::seconds(delay) - 5s;
      EXPECT_EQ(test::capture_stderr([&] { device_link_tick(state, now); }).find("Started"), std::string::npos);
    }
    now += 5s;
    log = test::capture_stderr([&] { device_link_tick(state, now); });
    EXPECT_NE(log.find("Started the device's tunnel again."), std::string::npos) << log;
  }
  drop_device_link(std::move(*state.link));
}

}  // namespace
}  // namespace vantrel::game::host
