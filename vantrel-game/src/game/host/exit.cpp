#include "game/host/exit.hpp"

#include "game/host/device_link/device_tunnel.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "game/host/backup/run.hpp"
#include "game/host/instance/discovery.hpp"
#include "game/host/instance/folder.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/host/reports/timing.hpp"
#include "game/host/workers/server_workers.hpp"
#include "supervisor/log.hpp"
#include "supervisor/restic/retry_watch.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::game::host {
namespace {

constexpr auto kUploadGrace = std::chrono::seconds(30);
// How long past the time a backup gives up on its storage by the exit waits before giving it
// up itself: that time is told only to a second. Given up by itself, the backup says why it
// failed.
constexpr auto kGiveUpLateness = supervisor::restic::told_give_up_step;
// A backup job's own steps once its restic has ended: its last events, and its state handed
// on to be reported.
constexpr auto kBackupLastSteps = std::chrono::seconds(2);
constexpr std::string_view kShutdownBackupReason =
    "The computer was shutting down before this backup finished. It will run again the next time the server stops.";
constexpr auto kParentProbeInterval = std::chrono::milliseconds(500);
// How long the writers of all clients together may take to finish at exit: a client
// that stopped reading must not hold the exit (and host.lock) for ever.
constexpr auto kWriterDeadline = std::chrono::seconds(2);

bool exit_no_servers_left(const HostState& state) { return state.servers.empty() && state.restores.empty(); }

// True when the process has gone, false when it runs; nothing when no descriptor could
// be had for another reason than its absence.
std::optional<bool> exit_wait_with_pidfd(pid_t parent) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    return std::nullopt;
  }
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    const int result = ::poll(&ready, 1, -1);
    if (result == 0 || (result < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
  return true;
}

// How long a backup may take to end once it has given up on its repository or been given
// up: restic's end and the `unlock` after it, as the backup job's runs are set up, and the
// job's own last steps.
HostClock::duration backup_end_allowance() {
  return supervisor::restic::restic_end_allowance(supervisor::restic::ResticConfig{}) + kBackupLastSteps;
}

std::vector<std::string> running_backup_ids(const HostState& state) {
  std::vector<std::string> backups;
  std::lock_guard guard(state.reports.running_backups->lock);
  for (const auto& [server_id, cancel] : state.reports.running_backups->value) backups.push_back(server_id);
  return backups;
}

// Fixes the exit deadline of each backup running that has none yet, and forgets those of
// backups that have ended. Gives the servers whose deadline is new.
std::vector<std::string> fix_backup_exit_deadlines(HostState& state, HostClock::time_point now) {
  const auto running = running_backup_ids(state);
  std::erase_if(state.backup_exit_deadlines, [&running](const auto& entry) {
    return std::find(running.begin(), running.end(), entry.first) == running.end();
  });
  const auto bound = supervisor::restic::unreached_give_up_bound(host_reports::repository_retry_limit());
  std::vector<std::string> fixed;
  for (const auto& server_id : running) {
    if (state.backup_exit_deadlines.contains(server_id)) continue;
    auto deadline = now + bound;
    if (const auto gives_up_at =
            host_reports::repository_give_up(state.reports, host_reports::RepositoryWork::backup, server_id)) {
      deadline = std::min(deadline, *gives_up_at + kGiveUpLateness);
    }
    state.backup_exit_deadlines.emplace(server_id, deadline);
    fixed.push_back(server_id);
  }
  return fixed;
}

// Says, to the log and in the server's console, how long at most the exit waits for the
// server's backup.
void say_backup_exit_wait(HostState& state, const std::string& server_id, HostClock::time_point now) {
  const auto deadline = state.backup_exit_deadlines.at(server_id);
  const auto ends_by = deadline + backup_end_allowance();
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::max(ends_by - now, HostClock::duration::zero())).count();
  // The backup gives up by itself only when that comes before the host's own bound (bytes
  // a proxy took at once may keep it waiting longer): else the host stops it.
  const auto gives_up_at =
      host_reports::repository_give_up(state.reports, host_reports::RepositoryWork::backup, server_id);
  const bool unreached = gives_up_at && *gives_up_at + kGiveUpLateness <= deadline;
  supervisor::log("Waiting for {}'s backup to end before exiting, {} s at most{}.", server_id, seconds,
                  unreached ? ": its backup storage cannot be reached" : "");
  broadcast_event(state,
                  host_reports::backup_log_line_event(
                      server_id, fmt::format("The host stops once this backup has ended, in {} s at most: {}.", seconds,
                                             unreached ? "its backup storage cannot be reached, and the backup "
                                                         "gives up on it before then"
                                                       : "a backup still running then stops, and runs again "
                                                         "the next time the server stops")));
}

// Gives up the server's backup, when it still runs and nothing has stopped it yet, with the
// reason the host exits for. True when it did.
bool give_up_backup_at_exit(HostState& state, const std::string& server_id) {
  // The same locks in the same order as every other giving up of backups.
  std::lock_guard backups(state.reports.running_backups->lock);
  const auto found = state.reports.running_backups->value.find(server_id);
  if (found == state.reports.running_backups->value.end() || found->second->load()) return false;
  std::lock_guard reasons(state.reports.cancel_reasons->lock);
  state.reports.cancel_reasons->value.insert_or_assign(server_id, std::string(kBackupGivenUpAtExitReason));
  found->second->store(true);
  return true;
}

// ": its backup storage cannot be reached, and it gives up on it within N s" while restic
// cannot reach a restore's repository; empty while it can, for then nothing but the job's
// own end bounds the wait.
std::string restore_exit_wait_bound(const HostState& state, const std::string& server_id) {
  const auto gives_up_at =
      host_reports::repository_give_up(state.reports, host_reports::RepositoryWork::restore, server_id);
  if (!gives_up_at) return {};
  const auto left = std::max(*gives_up_at - HostClock::now(), HostClock::duration::zero());
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return fmt::format(": its backup storage cannot be reached, and it gives up on it within {} s", seconds);
}

// What keeps the host from exiting, said at once to the log and in the console of each
// server concerned: the backups still running, each with how long at most, and the
// restores, each with how long at most when its repository cannot be reached.
void say_what_exit_waits_for(HostState& state) {
  const auto now = HostClock::now();
  (void)fix_backup_exit_deadlines(state, now);
  std::vector<std::string> backups;
  for (const auto& [server_id, deadline] : state.backup_exit_deadlines) backups.push_back(server_id);
  for (const auto& server_id : backups) say_backup_exit_wait(state, server_id, now);
  for (const auto& [server_id, held] : state.restores) {
    const std::string bound = restore_exit_wait_bound(state, server_id);
    supervisor::log("Waiting for {}'s restore to end before exiting{}.", server_id, bound);
    broadcast_event(state, host_reports::backup_log_line_event(
                               server_id, fmt::format("The host stops once this restore has ended{}.", bound)));
  }
}

// Once the host could exit but for reports still being sent: how long it waits for them,
// said to the log, and in the console of each server whose backup has ended while its
// report is still on its way, which must not pass for a backup still running.
void say_which_reports_exit_waits_for(HostState& state, HostClock::time_point now) {
  if (!state.exit_grace_mark) return;
  const auto waited = std::max(now - *state.exit_grace_mark, HostClock::duration::zero());
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(std::max(kUploadGrace - waited, HostClock::duration::zero()));
  supervisor::log("Waiting up to {} s for {} report(s) to reach Vantrel before exiting.", left.count(),
                  state.reports.jobs_in_flight->load());
  for (const auto& server_id : host_reports::backup_reports_being_sent(state.reports)) {
    broadcast_event(state, host_reports::backup_log_line_event(
                               server_id, fmt::format("This backup has ended; the host now waits only for its report "
                                                      "to reach Vantrel, for {} s at most.",
                                                      left.count())));
  }
}

}  // namespace

bool idle_exit_due(HostState& state, HostClock::time_point now) {
  if (host_reports::report_state_has_jobs(state.reports) || state.cleanup_jobs->load() != 0) return false;
  if (state.hand_over || state.stopping) {
    if (!exit_no_servers_left(state)) {
      state.exit_grace_mark.reset();
      return false;
    }
  } else if (!state.idle_mark || now < *state.idle_mark || now - *state.idle_mark < state.idle_limit) {
    state.exit_grace_mark.reset();
    return false;
  }
  if (state.reports.jobs_in_flight->load() == 0) return true;
  if (!state.exit_grace_mark) {
    state.exit_grace_mark = now;
    say_which_reports_exit_waits_for(state, now);
  }
  return now - *state.exit_grace_mark >= kUploadGrace;
}

void stop_all_and_exit(HostState& state) {
  if (!state.stopping) {
    state.stopping = true;
    supervisor::log("Stopping {} server(s) and exiting.", state.servers.size());
    std::vector<std::string> ids;
    for (const auto& [server_id, record] : state.servers) ids.push_back(server_id);
    // A worker stops its server and ends when its input ends.
    for (const auto& server_id : ids) close_worker_input(state, server_id);
  }
  // Every request and signal to stop hears what the exit waits for, the second as the first.
  say_what_exit_waits_for(state);
  say_which_reports_exit_waits_for(state, HostClock::now());
}

void keep_backup_exit_deadlines(HostState& state, HostClock::time_point now) {
  if (!state.stopping) return;
  for (const auto& server_id : fix_backup_exit_deadlines(state, now)) say_backup_exit_wait(state, server_id, now);
  bool gave_up = false;
  for (const auto& [server_id, deadline] : state.backup_exit_deadlines) {
    if (deadline <= now && give_up_backup_at_exit(state, server_id)) gave_up = true;
  }
  if (gave_up) supervisor::log("Giving up the backups still running.");
}

void on_parent_gone(HostState& state) {
  supervisor::log("The app that started this host has gone; stopping its servers.");
  state.hand_off = true;
  state.hand_off_servers.clear();
  for (const auto& [server_id, record] : state.servers) state.hand_off_servers.insert(server_id);
  stop_all_and_exit(state);
}

void on_system_shutdown(HostState& state) {
  supervisor::log("The computer is shutting down; stopping the servers.");
  host_reports::cancel_all_backups(state.reports, std::string(kShutdownBackupReason));
  stop_all_and_exit(state);
}

void watch_parent_process(std::uint32_t parent, HostSender post) {
  if (parent <= 2'147'483'647U) {
    const auto pid = static_cast<pid_t>(parent);
    if (!exit_wait_with_pidfd(pid)) {
      // No process descriptors here: probe with signal 0.
      while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(kParentProbeInterval);
    }
  }
  (void)post.send(ParentGone{});
}

bool spawn_parent_watch(std::uint32_t parent, const HostSender& post) {
  // It ends when the parent does; the end of the host ends it otherwise.
  return host_reports::start_job_thread("the watch of its parent process",
                                        [parent, post]() mutable { watch_parent_process(parent, std::move(post)); });
}

void run_exit_sequence(HostState& state) {
  state.ending->store(true);
  if (state.hand_off && !state.handed_off_sent) {
    state.handed_off_sent = true;
    broadcast_event(state, core::json::Value{{"event", "handed-off"}});
  }
  if (state.stopping) broadcast_event(state, core::json::Value{{"event", "shutdown-complete"}});
  remove_discovery_if_ours(state.folder, state.pid);
  if (auto link = std::exchange(state.link, std::nullopt)) drop_device_link(std::move(*link));

  // The clients that had gone already are waited for with the others: their writers may
  // still be writing what they were owed.
  for (auto& [id, client] : state.clients) client.outbox->close();
  for (auto& [id, client] : state.clients) state.departing_clients.push_back(std::move(client));
  state.clients.clear();
  const auto deadline = HostClock::now() + kWriterDeadline;
  for (auto& client : state.departing_clients) {
    while (!client.writer.is_finished() && HostClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Shutting a socket down wakes a writer still waiting for its client.
  for (auto& client : state.departing_clients) (void)::shutdown(client.socket.get(), SHUT_RDWR);
  for (auto& client : state.departing_clients) {
    (void)client.writer.join();
    client.socket.reset();
  }
  state.departing_clients.clear();

  remove_pid_file_if_ours(state.folder);
  state.runner.reset();
  state.servers.clear();
}

}  // namespace vantrel::game::host
