#include "game/host/stats.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/reporting/console_replies.hpp"
#include "core/text/decimal_number.hpp"
#include "core/text/time_stamp.hpp"
#include "core/unicode.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/threads.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/worker_events.hpp"
#include "supervisor/env_text.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

constexpr std::uint64_t kDefaultStatsSeconds = 120;
constexpr auto kProbeAnswerLimit = std::chrono::seconds(10);

std::string stats_file_text(const std::string& path) { return supervisor::read_whole_file(path).value_or(""); }

// The cgroup v2 folder of this process, from "0::/path" in /proc/self/cgroup.
std::string own_cgroup_folder() {
  std::istringstream lines(stats_file_text("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return "/sys/fs/cgroup" + line.substr(3);
  }
  return "/sys/fs/cgroup";
}

std::uint32_t count_usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const auto affinity = static_cast<std::uint32_t>(CPU_COUNT(&set));
  // Every level of the hierarchy may set its own quota; the tightest one holds.
  std::uint32_t processors = affinity;
  std::string folder = own_cgroup_folder();
  while (folder.size() >= std::string_view("/sys/fs/cgroup").size()) {
    processors = processors_within_quota(processors, stats_file_text(folder + "/cpu.max"));
    if (folder == "/sys/fs/cgroup") break;
    folder = folder.substr(0, folder.rfind('/'));
  }
  return processors;
}

std::optional<double> finite_or_none(std::optional<double> value) {
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

void reset_stats_cycle(ServerStats& stats) {
  stats.probe_due.reset();
  stats.probe.reset();
  stats.baseline.reset();
}

void write_probe_questions(ServerRecord& record, const std::string& server_id, bool namespaced) {
  const std::pair<std::string_view, std::string_view> questions[] = {{"list uuids", kStatsListRequestId},
                                                                     {"time query gametime", kStatsAgeRequestId}};
  for (const auto& [command, request_id] : questions) {
    // A question the worker has no room for goes unanswered, as one it does not answer.
    (void)write_line_to_worker(server_id, record,
                               Value{{"cmd", "console"},
                                     {"serverId", server_id},
                                     {"command", core::reporting::minecraft_namespaced(command, namespaced)},
                                     {"reqId", request_id}});
  }
}

}  // namespace

std::uint64_t host_stats_period_from(const std::optional<std::string>& text) {
  if (!text) return kDefaultStatsSeconds;
  return core::parse_plus_decimal(*text).value_or(kDefaultStatsSeconds);
}

std::uint64_t host_stats_period() { return host_stats_period_from(supervisor::env_text("VANTREL_HOST_STATS_SECS")); }

StatsClock::time_point saturating_deadline(StatsClock::time_point now, std::uint64_t seconds) {
  using Rep = StatsClock::duration::rep;
  constexpr auto kTicksPerSecond =
      static_cast<std::uint64_t>(std::chrono::duration_cast<StatsClock::duration>(std::chrono::seconds(1)).count());
  const auto room = static_cast<std::uint64_t>(StatsClock::time_point::max().time_since_epoch().count() -
                                               now.time_since_epoch().count());
  if (seconds > room / kTicksPerSecond) return StatsClock::time_point::max();
  return now + StatsClock::duration(static_cast<Rep>(seconds * kTicksPerSecond));
}

std::uint32_t processors_within_quota(std::uint32_t affinity, std::string_view cpu_max) {
  std::istringstream fields{std::string(cpu_max)};
  std::string quota_text;
  std::string period_text;
  if (!(fields >> quota_text >> period_text) || quota_text == "max") return affinity;
  char* end = nullptr;
  const unsigned long long quota = std::strtoull(quota_text.c_str(), &end, 10);
  if (*end != '\0') return affinity;
  const unsigned long long period = std::strtoull(period_text.c_str(), &end, 10);
  if (*end != '\0' || period == 0 || quota == 0) return affinity;
  const unsigned long long allowed = quota / period + (quota % period != 0 ? 1 : 0);
  return allowed < affinity ? static_cast<std::uint32_t>(allowed) : affinity;
}

std::uint32_t usable_processor_count() {
  static const std::uint32_t processors = count_usable_processors();
  return processors;
}

std::optional<double> processor_use(const ProcessSample& baseline, const ProcessSample& latest,
                                    std::uint32_t processors) {
  if (latest.at_ms <= baseline.at_ms || processors == 0) return std::nullopt;
  const double used = latest.cpu_seconds - baseline.cpu_seconds;
  if (!(used >= 0)) return std::nullopt;
  const double seconds = static_cast<double>(latest.at_ms - baseline.at_ms) / 1000.0;
  return used / seconds * 100.0 / static_cast<double>(processors);
}

std::optional<std::string> bedrock_player_uuid(std::string_view xuid) {
  const auto value = core::parse_decimal(xuid);
  if (!value) return std::nullopt;
  const std::string hex = fmt::format("{:016x}", *value);
  return fmt::format("00000000-0000-0000-{}-{}", hex.substr(0, 4), hex.substr(4));
}

core::reporting::ServiceStatsSample build_stats_sample(ServerStats& stats, const StatsProbe& probe,
                                                       std::uint32_t processors) {
  core::reporting::ServiceStatsSample sample;
  if (stats.latest) {
    sample.memory_kib = stats.latest->rss_kb;
    if (stats.baseline) sample.cpu_percent = finite_or_none(processor_use(*stats.baseline, *stats.latest, processors));
    stats.baseline = stats.latest;
  }
  if (stats.started_at) sample.server_runtime = core::format_utc_timestamp(*stats.started_at);
  sample.online_mode = stats.online_mode;

  switch (stats.tracking.kind) {
    case TrackingKind::probe:
      if (probe.list_answer) sample.list_reply = core::reporting::parse_player_count_reply(*probe.list_answer);
      if (probe.age_answer) sample.server_age_seconds = core::reporting::parse_game_time_reply(*probe.age_answer);
      break;
    case TrackingKind::java_console: {
      core::reporting::TrackedPlayers players;
      for (const auto& name : stats.tracking.java_names) {
        players.players.push_back(OnlinePlayer{name, std::nullopt, "java", std::nullopt, std::nullopt});
      }
      players.count = static_cast<std::uint32_t>(players.players.size());
      sample.tracked_players = std::move(players);
      break;
    }
    case TrackingKind::bedrock_console: {
      core::reporting::TrackedPlayers players;
      for (const auto& player : stats.tracking.bedrock_players) {
        OnlinePlayer entry{player.name, bedrock_player_uuid(player.xuid), "bedrock", std::nullopt, std::nullopt};
        if (!player.xuid.empty()) entry.xuid = player.xuid;
        players.players.push_back(std::move(entry));
      }
      players.count = static_cast<std::uint32_t>(players.players.size());
      sample.tracked_players = std::move(players);
      break;
    }
    case TrackingKind::reported:
      if (stats.tracking.reported_players) {
        sample.tracked_players =
            core::reporting::TrackedPlayers{*stats.tracking.reported_players, stats.tracking.reported_count};
      }
      break;
  }
  return sample;
}

void report_host_stats(HostState& state, StatsClock::time_point now) {
  if (application_connected(state)) {
    for (auto& [server_id, record] : state.servers) {
      if (record.stats) reset_stats_cycle(*record.stats);
    }
    return;
  }
  std::vector<std::pair<std::string, core::reporting::ServiceStatsSample>> samples;
  for (auto& [server_id, record] : state.servers) {
    if (!record.stats) continue;
    ServerStats& stats = *record.stats;
    if (record.closing || record.run_state != "running") {
      reset_stats_cycle(stats);
      continue;
    }
    if (!stats.probe_due) stats.probe_due = saturating_deadline(now, host_stats_period());
    if (!stats.probe && now >= *stats.probe_due) {
      if (stats.tracking.kind == TrackingKind::probe) {
        stats.probe = StatsProbe{std::nullopt, std::nullopt, now};
        write_probe_questions(record, server_id, stats.loader_kind == 1);
      } else {
        stats.probe = StatsProbe{std::string(), std::string(), now};
      }
    }
    if (stats.probe &&
        ((stats.probe->list_answer && stats.probe->age_answer) || now - stats.probe->sent_at >= kProbeAnswerLimit)) {
      const StatsProbe probe = std::move(*stats.probe);
      stats.probe.reset();
      stats.probe_due = saturating_deadline(now, host_stats_period());
      samples.emplace_back(server_id, build_stats_sample(stats, probe, usable_processor_count()));
    }
  }

  for (auto& [server_id, sample] : samples) {
    const auto record = state.servers.find(server_id);
    if (record == state.servers.end() || record->second.run_state != "running") continue;
    auto device_id = host_reports::current_device_id(state.reports);
    if (!device_id) continue;
    auto credentials = host_reports::current_credentials(state.reports);
    if (!credentials) continue;
    // Without a thread this sample goes unreported, as one the service did not take.
    (void)host_reports::start_job_thread(fmt::format("{}'s statistics report", server_id),
                                         [server_id, device_id = std::move(*device_id), sample = std::move(sample),
                                          credentials = std::move(*credentials)]() mutable {
                                           host_reports::report_server_stats_job(
                                               std::move(server_id), std::move(device_id), std::move(sample),
                                               std::move(credentials));
                                         });
  }
}

std::optional<StatsClock::time_point> host_stats_due(const HostState& state, StatsClock::time_point now) {
  if (application_connected(state)) return std::nullopt;
  std::optional<StatsClock::time_point> due;
  const auto no_later_than = [&due](StatsClock::time_point at) { due = due ? std::min(*due, at) : at; };
  for (const auto& [server_id, record] : state.servers) {
    if (!record.stats || record.closing || record.run_state != "running") continue;
    const ServerStats& stats = *record.stats;
    if (!stats.probe_due) return now;
    if (!stats.probe) {
      no_later_than(*stats.probe_due);
    } else if (stats.probe->list_answer && stats.probe->age_answer) {
      return now;
    } else {
      no_later_than(stats.probe->sent_at + kProbeAnswerLimit);
    }
  }
  return due;
}

}  // namespace vantrel::game::host
