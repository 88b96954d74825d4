// The record of a linked device: its settings, what the web service said about
// the link, the local port of its device socket, and its running tunnel
// program.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "game/host/device_link/device_link_config.hpp"
#include "supervisor/job/process.hpp"

namespace vantrel::game::host {

// The tunnel program's last lines worth showing, oldest first; shared with the
// threads that read its output.
struct TunnelOutput {
  std::mutex lock;  // guards `lines`
  std::deque<std::string> lines;
};

inline constexpr std::size_t kTunnelOutputLines = 20;

struct DeviceLink {
  DeviceSocketConfig socket_config;
  std::optional<std::string> fqdn;
  std::optional<std::string> ws_url;
  // The running tunnel program; dropping it kills its tree (its job is not
  // released).
  std::optional<supervisor::GameProcess> tunnel;
  std::optional<std::chrono::steady_clock::time_point> tunnel_started_at;
  std::optional<std::chrono::steady_clock::time_point> tunnel_restart_at;
  std::shared_ptr<TunnelOutput> tunnel_output = std::make_shared<TunnelOutput>();
  std::uint32_t tunnel_restarts = 0;
  std::uint16_t port = 0;
  bool gateway_tls = true;
};

}  // namespace vantrel::game::host
