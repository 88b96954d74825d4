// `vantrel-game host`: the per-user host daemon from its options to its loop. Start-up
// resolves and secures the host folder, takes the single-instance lock (waiting for it
// while another host is still starting), binds host.sock and publishes host.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game/host/host_listen.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

struct HostOptions {
  bool detach = false;
  std::optional<std::uint32_t> parent;  // the application's process id
};

// "--detach" and "--parent <pid>" (an optional "+" and decimal digits, 32 bits), each
// possibly repeated, the last one winning.
[[nodiscard]] std::expected<HostOptions, std::string> parse_host_options(const std::vector<std::string>& args);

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

// Everything before the loop. Nothing (and success) when another host already serves
// this user; the failure message otherwise.
[[nodiscard]] std::expected<std::optional<HostStartup>, std::string> start_host(const HostOptions& options);

// The whole host run: success, or the one message the command line prints.
[[nodiscard]] std::expected<void, std::string> host_main(const std::vector<std::string>& args);

}  // namespace vantrel::game::host
