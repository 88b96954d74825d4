#include "game/host/workers/worker_exit.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "game/host/backup/event_sink.hpp"
#include "game/host/backup/requests.hpp"
#include "game/host/backup/run.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/host/workers/game_leftovers.hpp"
#include "game/host/workers/pending_requests.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/worker_events.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderRemovalTries = 10;
constexpr auto kFolderRemovalPause = std::chrono::milliseconds(300);

struct ExitExplanation {
  std::uint32_t code;
  std::string_view text;
};

constexpr std::array<ExitExplanation, 10> kExitExplanations = {{
    {0x40010004, "it was stopped by Windows shutting down"},
    {0xC0000005, "it read or wrote memory it does not own (access violation)"},
    {0xC000001D, "it used a CPU instruction this processor does not have"},
    {0xC000007B, "the executable or one of its DLLs is the wrong architecture"},
    {0xC00000FD, "it ran out of stack"},
    {0xC0000135,
     "a DLL it needs is missing \u2014 most often the Microsoft Visual C++ Redistributable, which you can install from "
     "https://aka.ms/vs/17/release/vc_redist.x64.exe"},
    {0xC0000142, "a DLL it needs failed to start up"},
    {0xC000017D, "Windows could not start it (the app initialisation failed)"},
    {0xC0000374, "its memory heap is corrupt"},
    {0xC0000409, "a stack buffer was overrun, so Windows stopped it"},
}};

// The folder at `path` is still the one the host made: a real folder (no link) with the
// same device and inode.
bool still_made_folder(const MadeFolder& folder) {
  struct stat status {};
  return ::lstat(folder.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         static_cast<std::uint64_t>(status.st_dev) == folder.device &&
         static_cast<std::uint64_t>(status.st_ino) == folder.inode;
}

// A worker can end without answering what it was handed (it may be ending already when a
// stop reaches it): each such request gets the answer it would have had a moment later,
// with no worker left to take it. A stop whose server's end nobody has heard of is
// answered to everyone; once a crash was told, only the stop's senders hear `server-stopped`.
void answer_what_the_worker_owed(HostState& state, const std::string& server_id, ServerRecord& record,
                                 bool crash_told) {
  const core::json::Value stopped{{"event", "server-stopped"}, {"serverId", server_id}, {"code", nullptr}};
  if (record.stop_owed && !crash_told) {
    broadcast_event(state, stopped);
    record.stop_senders.clear();
  }
  answer_stop_senders(state, record, stopped);
  for (const OwedConsoleAnswer& owed : record.consoles_owed) {
    send_event_to_client(state, owed.client, console_not_running(server_id, owed.req_id));
  }
  record.stop_owed = false;
  record.consoles_owed.clear();
  record.consoles_owed_id_bytes = 0;
}

void finish_worker_exit(HostState& state, const std::string& server_id) {
  auto found = state.servers.find(server_id);
  if (found == state.servers.end()) return;
  ServerRecord record = std::move(found->second);
  state.servers.erase(found);
  // Whatever still carries the worker's ownership name goes with it, before anyone hears
  // of the end or starts the server again.
  record.job.reset();
  // The worker has been collected, and its claim on the server folder with it: what its
  // game left running there goes too.
  if (record.game_folder && record.worker_process) {
    end_game_leftovers(server_id, *record.game_folder, *record.worker_process);
  }
  record_game_folders(state.folder, state.servers);

  host_consoles::console_registry_remove(*state.consoles, server_id);
  const bool crashed = !record.exit_expected.value_or(true);
  if (crashed) {
    const std::vector<std::string> tail = record.input.failure
                                              ? input_failure_tail(*record.input.failure)
                                              : std::vector<std::string>{std::string(kUnexpectedStopLine)};
    broadcast_event(state, core::json::Value{{"event", "server-crashed"},
                                             {"serverId", server_id},
                                             {"code", nullptr},
                                             {"tail", tail},
                                             {"tailNotShown", true}});
    if (host_makes_stop_reports(state, server_id, record)) {
      const bool backup_follows = record.backup && record.started &&
                                  host_reports::backup_world_allowed(*record.backup) &&
                                  host_reports::current_device_id(state.reports).has_value();
      host_reports::start_state_report_job(state.reports, server_id, host_reports::ServerStatus::stopped,
                                           backup_follows);
      if (backup_follows)
        host_reports::start_backup_on_stop(state.reports, server_id, *record.backup, backup_event_sink(state));
      std::vector<std::string> lines = host_consoles::console_registry_lines(*state.consoles, server_id);
      lines.insert(lines.end(), tail.begin(), tail.end());
      host_reports::start_crash_report_job(state.reports, server_id, std::move(lines));
      record.remove_ephemeral_dir = record.ephemeral_dir.has_value();
    }
  }

  answer_what_the_worker_owed(state, server_id, record, crashed);

  if (record.ephemeral_dir && record.remove_ephemeral_dir && !state.pending_starts.contains(server_id)) {
    state.made_folders.erase(record.ephemeral_dir->path);
    state.cleanup_jobs->fetch_add(1);
    // The cleanup counter keeps the host until it is done.
    const bool started =
        host_reports::start_job_thread(fmt::format("the removal of {}", record.ephemeral_dir->path.string()),
                                       [folder = *record.ephemeral_dir, cleanup = state.cleanup_jobs]() mutable {
                                         remove_minigame_folder(std::move(folder), std::move(cleanup));
                                       });
    // The folder stays, as one that could not be removed.
    if (!started) state.cleanup_jobs->fetch_sub(1);
  }
  run_pending_request(state, server_id);
}

}  // namespace

namespace {

// Notes how the worker ended; from here on it counts as closing (starts wait for it)
// until it has been collected.
void note_worker_output_ended(ServerRecord& record, ServerClock::time_point now) {
  record.exit_expected = record.closing || record.run_state == "stopped" || record.run_state == "crashed";
  record.output_ended_at = now;
  record.closing = true;
  record.input.pipe.reset();
  record.input.unwritten.clear();
}

}  // namespace

void handle_worker_exit(HostState& state, const std::string& server_id, std::uint64_t worker_token,
                        ServerClock::time_point now) {
  auto found = state.servers.find(server_id);
  if (found == state.servers.end() || found->second.worker_token != worker_token || found->second.output_ended_at) {
    return;
  }
  note_worker_output_ended(found->second, now);
  reap_ended_workers(state, now);
}

void reap_ended_workers(HostState& state, ServerClock::time_point now) {
  std::vector<std::string> collected;
  for (auto& [server_id, record] : state.servers) {
    if (!record.child) {
      if (record.output_ended_at) collected.push_back(server_id);
      continue;
    }
    auto status = record.child->try_wait();
    const bool gone = !status || status->has_value();
    if (gone) {
      // A worker can end while something it left behind still holds its output open.
      if (!record.output_ended_at) note_worker_output_ended(record, now);
      collected.push_back(server_id);
    } else if (record.output_ended_at && now - *record.output_ended_at >= kWorkerExitGrace) {
      // A worker that will not end after its output did: its tree goes. One pass a turn,
      // as the loop comes by again, so that a worker that cannot be ended does not hold it.
      if (record.job) {
        if (auto pass =
                supervisor::kill_owned_processes(record.job->name(), supervisor::job_process_group(*record.job));
            !pass) {
          supervisor::log("{}: could not end its worker's processes: {}", server_id, pass.error());
        }
      }
      (void)record.child->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    }
  }
  for (const auto& server_id : collected) finish_worker_exit(state, server_id);
}

std::vector<std::string> input_failure_tail(std::string_view reason) {
  return {fmt::format("[Vantrel] The host could not write to the server's worker: {}.", reason),
          std::string(kUnexpectedStopLine)};
}

std::optional<std::string> explain_exit_code(bool has_code, std::int64_t code, bool no_lines) {
  if (has_code) {
    const std::uint64_t c = code >= 0 ? static_cast<std::uint64_t>(code) : static_cast<std::uint32_t>(code);
    const std::string hex = fmt::format("0x{:08X}", c);
    for (const auto& entry : kExitExplanations) {
      if (entry.code == c) return fmt::format("exit code {} ({}): {}.", c, hex, entry.text);
    }
    if (c >> 24 == 0xC0) return fmt::format("exit code {} ({}): Windows stopped it before it could run.", c, hex);
  }
  if (no_lines) {
    return fmt::format("exited with code {} without printing anything.", has_code ? std::to_string(code) : "unknown");
  }
  return std::nullopt;
}

void remove_minigame_folder(MadeFolder folder, std::shared_ptr<std::atomic<std::uint64_t>> cleanup) {
  const std::string shown = folder.path.string();
  for (int attempt = 1; attempt <= kFolderRemovalTries; ++attempt) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder.path, error))) break;
    if (!still_made_folder(folder)) {
      supervisor::log("Left {} in place: it is no longer the folder Vantrel made for the server.", shown);
      break;
    }
    // remove_all deletes links, never what they point to.
    fs::remove_all(folder.path, error);
    if (!error) {
      supervisor::log("Removed the minigame's folder {}.", shown);
      break;
    }
    if (attempt == kFolderRemovalTries) {
      supervisor::log("Could not remove the minigame's folder {}: {}", shown, error.message());
      break;
    }
    std::this_thread::sleep_for(kFolderRemovalPause);
  }
  cleanup->fetch_sub(1);
}

}  // namespace vantrel::game::host
