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

#include "game/host/loop.hpp"

namespace vantrel::game::host {

// How long a starting host waits for the lock while the host that holds it does not
// answer, before it gives up.
inline constexpr std::chrono::seconds kLongestLockWait{599};

struct HostOptions {
  bool detach = false;
  std::optional<std::uint32_t> parent;  // the application's process id
  std::chrono::seconds longest_lock_wait = kLongestLockWait;
};

// "--detach" and "--parent <pid>" (an optional "+" and decimal digits, 32 bits), each
// possibly repeated, the last one winning.
[[nodiscard]] std::expected<HostOptions, std::string> parse_host_options(const std::vector<std::string>& args);

// The lock wait from VANTREL_HOST_LOCK_WAIT_SECS (an optional "+" and decimal digits, at
// most a day), which lets the tests see the end of the wait without waiting ten minutes;
// anything else, or nothing, gives kLongestLockWait.
[[nodiscard]] std::chrono::seconds longest_lock_wait_from(const std::optional<std::string>& text);

// Everything before the loop. Nothing (and success) when another host already serves
// this user, that is when the host that holds the lock answers; the failure message
// otherwise, also when the lock's holder has not answered for the whole lock wait.
[[nodiscard]] std::expected<std::optional<HostStartup>, std::string> start_host(const HostOptions& options);

// The whole host run: its exit status (0, or the status of a detached copy that did not
// come to serve, whose reason it has passed on to standard error), or the one message the
// command line prints.
[[nodiscard]] std::expected<int, std::string> host_main(const std::vector<std::string>& args);

}  // namespace vantrel::game::host
