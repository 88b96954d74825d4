// The real host program as a child of a benchmark, with a folder of its own and its
// output discarded, for benchmarks of what its clients and workers cost it.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "launch_fixture.hpp"
#include "supervisor/children/command.hpp"
#include "support/host_client.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::bench {

struct RealHost {
  test::TempDir dir;
  std::optional<supervisor::ChildProcess> child;
  pid_t pid = 0;

  // Starts it and waits (at most 30 s) until it tells where it listens.
  bool start() {
    supervisor::ChildCommand command;
    command.program = game_program().string();
    command.args = {"host"};
    command.env_changes = {{"VANTREL_HOST_DIR", (dir / "h").string()}};
    command.stdin_mode = supervisor::Stdio::null;
    command.stdout_mode = supervisor::Stdio::null;
    command.stderr_mode = supervisor::Stdio::null;
    auto spawned = supervisor::spawn_child(std::move(command));
    if (!spawned) return false;
    child.emplace(std::move(*spawned));
    pid = child->handle->pid();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir / "h" / "host.json") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::filesystem::exists(dir / "h" / "host.json");
  }
  [[nodiscard]] std::optional<test::HostClient> connect() const {
    return test::HostClient::connect(dir / "h" / "host.sock");
  }
  ~RealHost() {
    if (!child) return;
    (void)child->handle->with_live_pid([](pid_t live) { return ::kill(live, SIGTERM); });
    (void)child->handle->wait();
  }
};

}  // namespace vantrel::bench
