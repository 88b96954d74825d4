#include "game/host/tick.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/text/decimal_number.hpp"
#include "core/unicode.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/device_link/device_link.hpp"
#include "game/host/device_link/server_tunnel_drive.hpp"
#include "game/host/exit.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/threads.hpp"
#include "game/host/stats.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/worker_events.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/log.hpp"
#include "supervisor/log/limited.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

constexpr auto kStatusPollSpacing = std::chrono::seconds(2);
constexpr auto kHeartbeatSpacing = std::chrono::seconds(30);
constexpr auto kUnwatchedWorkerLook = std::chrono::seconds(5);
constexpr std::uint64_t kBackupGiveUpSeconds = 30;
constexpr std::uint64_t kGivenUpRestSeconds = 86'400;

// At least `span` since `mark`, in whole seconds as the marks are compared.
bool tick_span_passed(HostClock::time_point now, HostClock::time_point mark, std::chrono::seconds span) {
  return now >= mark && std::chrono::duration_cast<std::chrono::seconds>(now - mark) >= span;
}

void poll_starting_workers(HostState& state, HostClock::time_point now) {
  std::vector<std::string> due;
  for (auto& [server_id, record] : state.servers) {
    if (record.closing || record.run_state == "running" || record.run_state == "stopping") continue;
    if (!tick_span_passed(now, record.spawned_at, kStatusPollSpacing)) continue;
    record.spawned_at = now;
    due.push_back(server_id);
  }
  for (const auto& server_id : due) {
    if (auto record = state.servers.find(server_id); record != state.servers.end()) {
      (void)write_line_to_worker(server_id, record->second, Value{{"cmd", "status"}});
    }
  }
}

void send_due_heartbeat(HostState& state, HostClock::time_point now) {
  if (application_connected(state) || state.servers.empty()) {
    state.heartbeat_mark.reset();
    return;
  }
  bool first = false;
  if (!state.heartbeat_mark) {
    first = true;
  } else if (!tick_span_passed(now, *state.heartbeat_mark, kHeartbeatSpacing)) {
    return;
  }
  // The mark moves also when the heartbeat cannot be sent, so the next try is 30 s on.
  state.heartbeat_mark = now;
  std::vector<std::string> running;
  for (const auto& [server_id, record] : state.servers) {
    if (!record.closing && record.run_state == "running") running.push_back(server_id);
  }
  auto device_id = host_reports::current_device_id(state.reports);
  if (!device_id) return;
  auto credentials = host_reports::current_credentials(state.reports);
  if (!credentials) return;
  // Without a thread this heartbeat is missed, as one that could not be sent.
  (void)host_reports::start_job_thread("a heartbeat", [device_id = std::move(*device_id), running = std::move(running),
                                                       credentials = std::move(*credentials), first]() mutable {
    host_reports::heartbeat_job(std::move(device_id), std::move(running), std::move(credentials), first);
  });
}

void finish_hand_off(HostState& state) {
  if (!state.hand_off || state.handed_off_sent || !state.servers.empty() || !state.restores.empty()) return;
  state.handed_off_sent = true;
  broadcast_event(state, Value{{"event", "handed-off"}});
}

void restart_due_tunnels(HostState& state, HostClock::time_point now) {
  for (auto& [server_id, paths] : due_tunnel_restarts(state, now)) {
    supervisor::log("Starting {}'s tunnel again.", server_id);
    broadcast_event(state, Value{{"event", "tunnel-restarting"}, {"serverId", server_id}, {"why", "exited"}});
    const WorkerWrite written = send_worker_command(
        state, server_id,
        Value{{"cmd", "start-tunnel"}, {"serverId", server_id}, {"binPath", paths.first}, {"confPath", paths.second}});
    if (written == WorkerWrite::busy) {
      // The worker has no room for it now: it is tried again after the next delay.
      ServerRecord& record = state.servers.at(server_id);
      record.tunnel_restart_at = now + next_tunnel_restart_delay(record, now);
    }
  }
}

void give_up_left_backups(HostState& state, HostClock::time_point now) {
  if (!state.hand_off || !state.servers.empty() || !host_reports::report_state_has_jobs(state.reports)) return;
  if (!state.backup_give_up_at) state.backup_give_up_at = saturating_deadline(now, kBackupGiveUpSeconds);
  const bool newer_waiting = newer_host_waiting(state.folder, state.pid);
  if (now < *state.backup_give_up_at && !newer_waiting) return;
  supervisor::log("Giving up the backups still running{}.", newer_waiting ? ": a new session is waiting" : "");
  host_reports::cancel_all_backups(state.reports, std::string(kBackupGivenUpAtExitReason));
  state.backup_give_up_at = saturating_deadline(now, kGivenUpRestSeconds);
}

void keep_idle_mark(HostState& state, HostClock::time_point now) {
  if (application_connected(state) || !state.servers.empty() || !state.restores.empty()) {
    state.idle_mark.reset();
  } else if (!state.idle_mark) {
    state.idle_mark = now;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::pair<std::string, std::string>>> due_tunnel_restarts(
    HostState& state, HostClock::time_point now) {
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> due;
  for (auto& [server_id, record] : state.servers) {
    if (record.closing || record.tunnel_up) continue;
    if (record.run_state != "running" && record.run_state != "starting") continue;
    if (!record.tunnel_restart_at || *record.tunnel_restart_at > now) continue;
    record.tunnel_restart_at.reset();
    if (!record.tunnel_request) continue;
    due.emplace_back(server_id, *record.tunnel_request);
  }
  return due;
}

bool newer_host_waiting(const std::filesystem::path& folder, std::uint32_t own_pid) {
  // Far more than a process id takes.
  constexpr std::uint64_t kLargestWaitingFile = 4096;
  // Only a file a waiting host wrote at this name: a link there is not followed.
  auto text = supervisor::read_record_file(folder / "host.waiting", kLargestWaitingFile);
  if (!text) return false;
  const auto pid = core::parse_plus_decimal(core::unicode::trim_white_space(*text), UINT32_MAX);
  if (!pid || *pid == 0 || *pid == own_pid || *pid >= (1ULL << 31)) return false;
  return ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM;
}

HostClock::time_point host_quiet_until(const HostState& state, HostClock::time_point now, HostClock::duration longest) {
  if (state.hand_off || state.hand_over || state.stopping || !state.restores.empty() || state.linking ||
      state.exit_grace_mark || state.cleanup_jobs->load() != 0 || state.reports.jobs_in_flight->load() != 0 ||
      host_reports::report_state_has_jobs(state.reports)) {
    return now;
  }
  HostClock::time_point until = now + longest;
  auto no_later_than = [&until](HostClock::time_point due) { until = std::min(until, due); };
  if (state.link_retry) no_later_than(state.link_retry->first);
  if (const auto look = device_tunnel_look_due(state, now)) no_later_than(*look);
  bool ends_unwatched = false;
  for (const auto& [server_id, record] : state.servers) {
    if (record.closing || record.output_ended_at || !record.input.unwritten.empty() || record.run_state != "running") {
      return now;
    }
    if (record.tunnel_check_at) no_later_than(*record.tunnel_check_at);
    if (record.tunnel_restart_at) no_later_than(*record.tunnel_restart_at);
    ends_unwatched = ends_unwatched || (record.child && !record.end_watched);
  }
  // A worker whose end nothing tells the loop is looked at now and then: it may have ended
  // while something it left behind holds its output open.
  if (ends_unwatched) no_later_than(now + kUnwatchedWorkerLook);
  // Heartbeats and statistics run on their own spacing while nobody watches.
  const bool watched = application_connected(state);
  if (!watched && !state.servers.empty()) {
    no_later_than(state.heartbeat_mark ? *state.heartbeat_mark + kHeartbeatSpacing : now);
    if (const auto stats = host_stats_due(state, now)) no_later_than(*stats);
  }
  if (!watched && state.idle_mark) {
    const bool too_far = state.idle_limit >= HostClock::time_point::max() - *state.idle_mark;
    no_later_than(too_far ? HostClock::time_point::max() : *state.idle_mark + state.idle_limit);
  }
  // The counts of log lines a flood left out are written once their window has closed.
  if (const auto left_out = supervisor::left_out_lines_due()) no_later_than(*left_out);
  return until;
}

void host_tick(HostState& state, HostClock::time_point now) {
  // A flood of bad requests that has ended leaves its last count to be written here.
  supervisor::log_left_out_lines();
  poll_starting_workers(state, now);
  send_due_heartbeat(state, now);
  finish_hand_off(state);
  start_due_hosting_questions(state, now);
  restart_due_tunnels(state, now);
  give_up_left_backups(state, now);
  keep_backup_exit_deadlines(state, now);
  report_host_stats(state, now);
  device_link_tick(state, now);
  keep_idle_mark(state, now);
}

}  // namespace vantrel::game::host
