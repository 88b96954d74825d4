// The network watch record of a runner's current run: what the watcher of the owned
// process tree saw listening and why it could not look, kept for the probe evidence.
// The watcher fills it; the runner resets it for every fetch and start.
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/net/address.hpp"
#include "supervisor/machine/probe.hpp"

namespace vantrel::game::runner {

enum class ListenerProtocol : std::uint8_t { tcp, udp };

// One listener of the tree: per process, protocol, port and address.
struct ListenerRecord {
  std::uint64_t first_seen_ms = 0;  // since the watcher started
  std::uint64_t last_seen_ms = 0;
  std::uint64_t samples = 1;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  core::net::IpAddress address{};
  ListenerProtocol protocol = ListenerProtocol::tcp;
  bool declared = false;   // matches a port the descriptor declares
  bool confined = false;   // on a loopback address
  bool ephemeral = false;  // an undeclared UDP port in the local port range

  friend bool operator==(const ListenerRecord&, const ListenerRecord&) = default;
};

// One entry of the published list of listeners. The member order gives the list's order:
// tcp before udp, then the port, then IPv4 before IPv6, then the address bytes.
struct ListenerEndpoint {
  ListenerProtocol protocol = ListenerProtocol::tcp;
  std::uint16_t port = 0;
  core::net::IpAddress address{};

  friend bool operator==(const ListenerEndpoint&, const ListenerEndpoint&) = default;
  friend auto operator<=>(const ListenerEndpoint&, const ListenerEndpoint&) = default;
};

struct NetworkWatchReport {
  std::vector<ListenerRecord> inventory;        // probe mode only, first sighting first, at most 4096
  std::optional<std::string> inspection_error;  // the last one written wins
  std::uint64_t samples = 0;

  friend bool operator==(const NetworkWatchReport&, const NetworkWatchReport&) = default;
};

struct NetworkWatch {
  std::mutex lock;  // guards report
  NetworkWatchReport report;
};

// This computer's local port ranges, filled once for a runner's life.
struct PortRanges {
  std::once_flag filled;
  std::optional<supervisor::EphemeralPortRange> value;  // written once, under `filled`
};

}  // namespace vantrel::game::runner
