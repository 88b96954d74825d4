// The statistics report of one running server: the host's sample of it, and the request
// that carries the sample to the product's web service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reporting/console_replies.hpp"
#include "core/reporting/request.hpp"

namespace vantrel::core::reporting {

// A player the host followed on the server's console.
struct TrackedPlayer {
  std::string name;
  std::optional<std::string> uuid;
  std::optional<std::string> platform;
  std::optional<std::string> xuid;
  std::optional<std::string> platform_id;

  friend bool operator==(const TrackedPlayer&, const TrackedPlayer&) = default;
};

struct TrackedPlayers {
  std::vector<TrackedPlayer> players;
  std::uint32_t count = 0;  // how many are online

  friend bool operator==(const TrackedPlayers&, const TrackedPlayers&) = default;
};

// The host's sample of one server; every figure may be missing.
struct ServiceStatsSample {
  std::optional<std::uint64_t> memory_kib;
  std::optional<double> cpu_percent;
  std::optional<double> server_age_seconds;  // the world's game time
  std::optional<double> gateway_ping;
  std::optional<std::string> server_runtime;
  std::optional<PlayerListReply> list_reply;
  std::optional<std::string> host_ip_address;
  std::optional<TrackedPlayers> tracked_players;
  std::optional<bool> online_mode;

  friend bool operator==(const ServiceStatsSample&, const ServiceStatsSample&) = default;
};

// POST "/api/reporting/service-stats/" with the device token. The body always has its
// eleven members (null for what the sample lacks), in ascending byte order of their
// names; players come from the tracked list when there is one, else from the list reply.
[[nodiscard]] Request service_stats_body(std::string_view service_id, std::string_view device_id,
                                         const ServiceStatsSample& sample);

}  // namespace vantrel::core::reporting
