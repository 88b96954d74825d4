// The host after its start-up: the one loop thread that owns `HostState`, the threads
// that post to it, and the exit once the loop ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "game/host/clients/connections.hpp"
#include "game/host/listen.hpp"
#include "game/host/message.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

// What start-up hands to the host loop. The lock is held until this is dropped.
struct HostStartup {
  std::filesystem::path folder;
  supervisor::unique_fd lock;
  HostSocket socket;
  std::string build;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;
  std::chrono::steady_clock::time_point started;
};

struct HostLoopOptions {
  // SIGINT, SIGTERM and SIGHUP stop the host; a process may install that once only.
  bool watch_signals = true;
  // The computer's shutdown (logind, on the system bus) stops the host, which holds a
  // delay lock until it has exited.
  bool watch_system_shutdown = true;
  // Called on the loop thread once the loop is ready, with a sender of its channel.
  std::function<void(HostSender)> on_ready;
  // Called just before `on_ready` with the console backend the device WebSocket server
  // is to be given (tests and benchmarks that run the host inside their own process).
  std::function<void(std::shared_ptr<host_consoles::HostConsoles>)> on_consoles;
  // The program to start as each server's `supervise` worker; this program when empty.
  std::filesystem::path worker_program;
  // Clients served at once; more are told the host is busy.
  std::size_t most_clients = kMostClients;
};

// The host's console backend: commands go to the loop as `DeviceConsoleCommand`, lines
// to every client as host console lines of their server.
[[nodiscard]] std::shared_ptr<host_consoles::HostConsoles> make_host_consoles(
    std::shared_ptr<host_consoles::ConsoleRegistry> registry, HostSender sender);

// The idle limit from VANTREL_HOST_IDLE_SECS: an optional "+" and decimal digits;
// anything else, or nothing, gives 300 s.
[[nodiscard]] std::chrono::seconds idle_limit_from(const std::optional<std::string>& text);

struct HostState;

// Hands one message to its handler on the loop thread.
void dispatch_host_message(HostState& state, HostMessage message);

// Runs the host until it exits; the failure message when its embedded runner cannot be
// built.
[[nodiscard]] std::expected<void, std::string> run_host(HostStartup startup, HostLoopOptions options = {});

}  // namespace vantrel::game::host
