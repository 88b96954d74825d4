// The host's record of one server that has a worker: the `vantrel-game supervise` child
// that runs it, and what the host keeps about it between the worker's events. Also the
// one start that may wait for a busy server.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "game/host/backup/settings.hpp"
#include "game/host/event_sink.hpp"
#include "game/host/workers/server_stats.hpp"
#include "game/lan_announce/lan_announce.hpp"
#include "game/runner/folder/server_folder_claim.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

using ServerClock = std::chrono::steady_clock;

// A worker's standard input: a non-blocking pipe and the lines it has not taken yet, in
// order. Writing never blocks the host loop, and a worker that takes nothing keeps its
// input: what would not fit is refused instead (server_workers.hpp).
struct WorkerInput {
  supervisor::unique_fd pipe;  // none once closed
  // Queued lines; the first `taken` bytes have gone out already. Empty when nothing waits.
  std::string unwritten;
  std::size_t taken = 0;
  // Where in `unwritten` the last queued stop ends; that stop waits while this is past
  // `taken`.
  std::optional<std::size_t> stop_end;
  bool close_when_written = false;  // the input ends once `unwritten` has gone out
  // Why the host closed the input itself when a write failed (the system's reason).
  std::optional<std::string> failure;
};

// A console command of a client that the worker was handed and owes a `console-response`.
struct OwedConsoleAnswer {
  ClientId client = 0;
  std::optional<core::json::Value> req_id;  // as the request had it
  std::size_t id_bytes = 0;                 // the length of `req_id` as JSON text
};

// The most the host keeps of the console commands one worker owes answers to, so that a
// worker that reads commands without answering them cannot make it keep them without end:
// so many (more than the lines that fit in a worker's input and its pipe) and so many
// bytes of their ids.
inline constexpr std::size_t kMostOwedConsoles = 128 * 1024;
inline constexpr std::size_t kMostOwedConsoleIdBytes = 1024 * 1024;

// A folder the host made for a server that runs in a throwaway folder, with the identity
// it had when made: only that very folder is ever removed.
struct MadeFolder {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct ServerRecord {
  std::optional<host_backup::BackupSettings> backup;
  std::string run_state = "starting";
  std::unique_ptr<supervisor::GameJob> job;                           // owns the worker's process tree
  std::optional<std::pair<std::string, std::string>> tunnel_request;  // program, configuration
  std::optional<std::string> java_working_dir;
  std::optional<MadeFolder> ephemeral_dir;
  // The server folder the worker's game runs in: what the game leaves running there is
  // ended once the worker has gone (game_leftovers.hpp).
  std::optional<std::filesystem::path> game_folder;
  std::optional<std::pair<std::string, std::uint16_t>> lan_announce;  // message of the day, port
  // The running announcement; dropping the record stops it.
  std::optional<lan_announce::LanAnnouncer> lan_announcer;
  ServerClock::time_point spawned_at{};
  std::optional<ServerClock::time_point> tunnel_check_at;
  std::optional<ServerClock::time_point> tunnel_started_at;
  std::optional<ServerClock::time_point> tunnel_restart_at;
  std::optional<core::json::Value> last_ports_event;
  std::uint64_t worker_token = 0;
  std::shared_ptr<supervisor::ChildHandle> child;  // none for a record without a process
  // The worker's output reader tells the loop as soon as the worker has ended, even while
  // something it left behind holds its output open.
  bool end_watched = false;
  // The worker process as the owner record of its game names it (game_leftovers.hpp);
  // none when it could not be read at the spawn.
  std::optional<runner::RunProcess> worker_process;
  WorkerInput input;
  std::optional<ServerStats> stats;  // for a worker started by a start request
  std::uint32_t tunnel_failures = 0;
  bool tunnel_up = false;
  bool closing = false;  // nothing more is written to the worker
  bool stand_down = false;
  bool remove_ephemeral_dir = false;
  bool started = false;
  bool fetch_only = false;
  bool minecraft = false;

  // What the worker was handed and has not answered yet: a stop (until it reports an end) and
  // console commands of clients, oldest first. A worker can end without answering, so
  // the host answers what is still owed once it has been collected (worker_exit.hpp).
  // Past the bounds above, more console commands are refused as for a worker with no
  // room for them.
  bool stop_owed = false;
  std::deque<OwedConsoleAnswer> consoles_owed;
  std::size_t consoles_owed_id_bytes = 0;
  // The senders of those stops (each once, while connected) that no `server-stopped` has
  // reached yet. A crash tells everyone of the end but answers no stop: the worker's
  // answer to the stop after it then goes to them alone, or, should the worker end
  // without one, the host's.
  std::vector<ClientId> stop_senders;

  // Once the worker's output has ended: whether that end was expected, and when it came.
  // The record stays (closing) until the worker process has been collected.
  std::optional<bool> exit_expected;
  std::optional<ServerClock::time_point> output_ended_at;
};

// A start waiting for its server to become free.
struct PendingStart {
  std::string command;  // "start", "start-minecraft", "fetch" or "restore"
  core::json::Value request;
  ClientId client = 0;
  std::optional<host_backup::BackupSettings> backup;
};

}  // namespace vantrel::game::host
