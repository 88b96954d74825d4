// What the host learns about one running server for its own statistics reports: the
// process tree's memory and processor time, who is online and when the server started.
// Only the loop thread touches a `ServerStats`; it lives in the server's record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/reporting/service_stats.hpp"

namespace vantrel::game::host {

using StatsClock = std::chrono::steady_clock;

struct ProcessSample {
  std::uint64_t rss_kb = 0;
  double cpu_seconds = 0;
  std::uint64_t at_ms = 0;  // wall clock, milliseconds since the epoch (0 before it)

  friend bool operator==(const ProcessSample&, const ProcessSample&) = default;
};

// The console questions in flight; an answer is absent until it arrives.
struct StatsProbe {
  std::optional<std::string> list_answer;
  std::optional<std::string> age_answer;
  StatsClock::time_point sent_at{};
};

struct BedrockPlayer {
  std::string name;
  std::string xuid;  // decimal digits, possibly empty

  friend bool operator==(const BedrockPlayer&, const BedrockPlayer&) = default;
};

// How online players are learnt. Numbered as the kinds are known elsewhere.
enum class TrackingKind : std::uint8_t { probe = 0, java_console = 1, bedrock_console = 2, reported = 3 };

using OnlinePlayer = core::reporting::TrackedPlayer;

struct PlayerTracking {
  TrackingKind kind = TrackingKind::reported;
  std::vector<std::string> java_names;                        // java_console: no two equal ignoring ASCII case
  std::vector<BedrockPlayer> bedrock_players;                 // bedrock_console: at most one per identity
  std::uint32_t reported_count = 0;                           // reported
  std::optional<std::vector<OnlinePlayer>> reported_players;  // reported: absent before the first event
};

struct ServerStats {
  std::optional<ProcessSample> baseline;  // the start of the current reporting window
  std::optional<ProcessSample> latest;
  std::optional<StatsProbe> probe;
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::optional<StatsClock::time_point> probe_due;
  PlayerTracking tracking;
  // Loader family of a probed server: 0 vanilla and unknown, 1 Paper family, 2 fabric,
  // 3 quilt, 4 neoforge, 5 forge.
  std::uint8_t loader_kind = 0;
  std::optional<bool> online_mode;  // looked up for probed servers only
};

inline constexpr std::string_view kStatsListRequestId = "host-stats-list";
inline constexpr std::string_view kStatsAgeRequestId = "host-stats-age";

// The record a worker given this request keeps, by its `cmd`; none for anything but a
// start.
[[nodiscard]] std::optional<ServerStats> make_server_stats(const core::json::Value& request);

// One console line of the server (after it went into the console registry).
void track_online_players(ServerStats& stats, std::string_view line, StatsClock::time_point now);

// A `players` event of the server, whole.
void record_reported_players(ServerStats& stats, const core::json::Value& event, StatsClock::time_point now);

// A `stats` sample; reads the wall clock itself.
void record_process_sample(ServerStats& stats, std::uint64_t rss_kb, double cpu_seconds);

// True when the console answer belonged to the host's own statistics questions; such
// an answer reaches no client.
[[nodiscard]] bool answer_host_stats_query(ServerStats& stats, std::string_view request_id, std::string_view response);

}  // namespace vantrel::game::host
