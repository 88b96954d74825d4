// The statistics request the host sends for each sample of a running server.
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
};

struct TrackedPlayers {
  std::vector<TrackedPlayer> players;
  std::uint32_t count = 0;  // online now
};

// One sample of a server; every figure may be missing.
struct ServiceStatsSample {
  std::optional<std::uint64_t> memory_kib;
  std::optional<double> cpu_percent;
  std::optional<double> server_age_seconds;
  std::optional<double> gateway_ping;
  std::optional<std::string> server_runtime;
  std::optional<PlayerListReply> list_reply;
  std::optional<std::string> host_ip_address;
  std::optional<TrackedPlayers> tracked_players;
  std::optional<bool> online_mode;
};

// POST "/api/reporting/service-stats/" with the device's token and the sample's eleven
// members (missing or non-finite figures null; tracked players before the list reply).
[[nodiscard]] Request service_stats_body(std::string_view service, std::string_view device,
                                         const ServiceStatsSample& sample);

}  // namespace vantrel::core::reporting
