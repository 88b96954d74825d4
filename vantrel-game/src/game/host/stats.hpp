// The host's own statistics reports while no application is connected: for each running
// server, one period after the last report, the console is asked who is online and how
// old the world is (probed servers only), and whatever came back within 10 s goes to
// the product's web service with the process tree's memory and processor use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/reporting/service_stats.hpp"
#include "game/host/state.hpp"
#include "game/host/workers/server_stats.hpp"

namespace vantrel::game::host {

// Seconds between a server's reports: VANTREL_HOST_STATS_SECS when it is a decimal
// unsigned 64-bit number (a leading "+" allowed), else 120. Read anew at every use.
[[nodiscard]] std::uint64_t host_stats_period();
[[nodiscard]] std::uint64_t host_stats_period_from(const std::optional<std::string>& text);

// `now` + `seconds`, or the clock's last instant ("never") when that cannot be held.
[[nodiscard]] StatsClock::time_point saturating_deadline(StatsClock::time_point now, std::uint64_t seconds);

// The processors this process may use: its affinity, capped by its cgroup's `cpu.max`
// quota (rounded up). Read once per process; 0 when unreadable.
[[nodiscard]] std::uint32_t usable_processor_count();
// The cap a `cpu.max` text ("max 100000" or "quota period") puts on `affinity`.
[[nodiscard]] std::uint32_t processors_within_quota(std::uint32_t affinity, std::string_view cpu_max);

// Percent of all usable processors used between the two samples; none when the window
// is empty, the processor time went backwards or the count is unknown.
[[nodiscard]] std::optional<double> processor_use(const ProcessSample& baseline, const ProcessSample& latest,
                                                  std::uint32_t processors);

// The uuid a Bedrock player is known by from its xuid (an unsigned 64-bit decimal
// number): "00000000-0000-0000-" then its 16 hexadecimal digits split 4 and 12.
[[nodiscard]] std::optional<std::string> bedrock_player_uuid(std::string_view xuid);

// The sample of a completed probe; moves the processor window on to `latest`.
[[nodiscard]] core::reporting::ServiceStatsSample build_stats_sample(ServerStats& stats, const StatsProbe& probe,
                                                                     std::uint32_t processors);

// The tick's statistics step.
void report_host_stats(HostState& state, StatsClock::time_point now);
// When that step next has something to do for a running server: a probe to send, or one
// whose answers are in or whose time is up; nothing while an application is connected.
[[nodiscard]] std::optional<StatsClock::time_point> host_stats_due(const HostState& state, StatsClock::time_point now);

}  // namespace vantrel::game::host
