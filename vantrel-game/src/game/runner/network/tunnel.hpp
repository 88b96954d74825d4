// The gateway tunnel: the tunnel program (a WireGuard proxy supplied by the desktop
// application or the host) that exposes a runner's server to players, started as
// `<binPath> -c <confPath>` under an owned process tree of its own, and the two threads
// that read its log for handshakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/tunnel.hpp"
#include "game/runner/runner_state.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::runner {

// Consecutive handshake time-outs after which the tunnel is given up.
inline constexpr std::uint32_t kHandshakeFailureLimit = 10;
// Handshake time-outs echoed on standard error per tunnel; later ones are counted only.
inline constexpr std::uint32_t kEchoedHandshakeTimeouts = 3;

inline constexpr std::string_view kHandshakeSuccessText = "Received handshake response";
inline constexpr std::string_view kHandshakeTimeoutText = "Handshake did not complete after 5 seconds";

// Shared by the two log readers of one tunnel.
struct HandshakeTally {
  std::mutex lock;          // guards count and reported
  std::uint32_t count = 0;  // handshake time-outs in a row, over both streams
  bool reported = false;    // handshake_failed was raised; never cleared for this tunnel
};

// Bit 31: the first successful handshake has been echoed. Bits 0 to 30: the number of
// handshake time-outs seen.
using EchoState = std::atomic<std::uint32_t>;

// What one log reader shares with the other reader of its tunnel and with the runner.
struct TunnelWatch {
  std::string server_id;
  std::shared_ptr<HandshakeTally> tally;
  std::shared_ptr<EchoState> echo;
  std::shared_ptr<std::atomic<bool>> handshake_failed;
};

// Starts the tunnel program for `server_id` and reports `tunnel-started`, or
// `tunnel-failed` when it cannot be started. Callers make sure no tunnel runs. Run it on
// the runner's own thread: the program dies with the thread that started it.
void start_gateway_tunnel(RunnerState& runner, std::string server_id, std::string bin_path, std::string conf_path);

// Ends the tunnel program's tree, if a tunnel runs, and waits for the program; no event.
void stop_gateway_tunnel(RunnerState& runner);

// Body of one log reader: reads `stream` line by line until its end or a read error,
// echoes what is worth echoing on standard error and counts handshakes.
void tunnel_handshake_watch(TunnelWatch watch, supervisor::unique_fd stream);

// One log line (already decoded, without its line end): the echo it gets, if any, and its
// effect on the handshake count. Gives the text of the echo after the time stamp.
[[nodiscard]] std::optional<std::string> handle_tunnel_log_line(const TunnelWatch& watch, std::string_view line);

// The tunnel program's routine debug lines about keepalives and handshakes are not
// worth echoing.
using core::tunnel::classify_tunnel_log_line;

}  // namespace vantrel::game::runner
