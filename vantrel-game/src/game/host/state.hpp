// `HostState`: everything the host knows, owned by the one loop thread. Other
// threads reach it only through the loop channel and the few shared handles
// named here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "game/host/backup/restore_world.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/consoles/backend.hpp"
#include "game/host/consoles/registry.hpp"
#include "game/host/device_link/device_link_record.hpp"
#include "game/host/event_sink.hpp"
#include "game/host/freed_memory.hpp"
#include "game/host/message.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/host/reports/shared_state.hpp"
#include "game/host/workers/server_record.hpp"
#include "game/host/workers/tree_ends.hpp"
#include "game/runner/runner_state.hpp"

namespace vantrel::game::host {

using HostClock = std::chrono::steady_clock;

// Where the worker's answer to a relayed browser command goes, and when it was relayed.
struct PendingDeviceAnswer {
  host_consoles::ConsoleReplySender reply;
  std::chrono::steady_clock::time_point relayed_at;
};

struct HostState {
  // Identity.
  HostSender sender;  // the loop's own sender, cloned for the threads it starts
  std::string build;
  std::filesystem::path folder;
  std::uint32_t pid = 0;
  std::optional<std::string> seal_key;  // as the last client `hello` gave it

  // The embedded runner answers the requests the host serves with its own
  // runner; its events go to the client in the reply-target slot.
  std::optional<runner::RunnerState> runner;
  std::shared_ptr<RoutingSlot> reply_slot = std::make_shared<RoutingSlot>();
  // The program started as each server's `supervise` worker; this program when empty.
  std::filesystem::path worker_program;

  ClientTable clients;
  // Clients taken out of the table whose writers may still run; they count as clients
  // until their writers have ended.
  std::vector<ClientRecord> departing_clients;
  ClientId next_client_id = 1;
  // Clients served at once, within the host's limit of open files.
  std::size_t most_clients = kMostClients;
  // The console lines waiting in the clients' outboxes, within one limit for the host.
  ConsoleBacklog console_backlog;
  // Reads every client's requests once the loop has started it.
  ClientReaderLink client_reader;

  std::map<std::string, ServerRecord> servers;
  std::uint64_t worker_counter = 0;  // the token of the next worker
  // The one start waiting for each busy server, and the requests held behind
  // it.
  std::map<std::string, PendingStart> pending_starts;
  std::map<std::string, std::vector<std::pair<ClientId, core::json::Value>>> queued_requests;
  // Folders the host made for servers that run in a throwaway folder, by path.
  std::map<std::filesystem::path, MadeFolder> made_folders;
  std::shared_ptr<host_consoles::ConsoleRegistry> consoles = std::make_shared<host_consoles::ConsoleRegistry>();
  // The backend the device WebSocket server is given; made with the loop's sender at start.
  std::shared_ptr<host_consoles::HostConsoles> host_consoles;
  // Browser console commands relayed to a worker and waiting for its answer, by request
  // id ("device-" and the counter).
  std::map<std::string, PendingDeviceAnswer> device_answers;
  std::uint64_t device_request_counter = 1;
  // What floods of worker output and clients' writers let go of, given back to the system
  // once they are over.
  std::shared_ptr<FreedMemory> freed_memory = std::make_shared<FreedMemory>();
  // Cleanup jobs in flight; the host does not exit while any runs.
  std::shared_ptr<std::atomic<std::uint64_t>> cleanup_jobs = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Restores in flight: server id → the (client, request) pairs that arrived
  // meanwhile.
  std::map<std::string, std::vector<std::pair<ClientId, core::json::Value>>> restores;
  std::set<std::string> stopped_during_restore;
  std::set<std::string> stand_down_during_restore;
  // Starts one restore job, which ends with exactly one of `RestoreResult` and
  // `RestoreFinished`; empty means `restore_world` on a job thread of its own.
  std::function<void(host_reports::RestoreJob)> start_restore;

  // Hand-off and the ways out.
  bool hand_off = false;
  std::set<std::string> hand_off_servers;
  bool handed_off_sent = false;
  bool hand_over = false;
  bool stopping = false;
  bool crash_drain_started = false;
  // The backup reports earlier hosts kept on disk, until credentials let them be sent.
  std::vector<host_reports::EarlierBackupReport> earlier_backup_reports;
  // When the tick last started a heartbeat in the current spell without an application.
  std::optional<HostClock::time_point> heartbeat_mark;
  // Armed once backups outlive a hand-off with no server left.
  std::optional<HostClock::time_point> backup_give_up_at;
  // Server id → when its backup, running while the host is to stop, is given up unless it
  // has ended: fixed once, when the host first sees it running while stopping, and named
  // in what the host says it waits for.
  std::map<std::string, HostClock::time_point> backup_exit_deadlines;

  host_reports::HostReports reports;

  // The device link.
  std::optional<DeviceLink> link;
  bool linking = false;  // a link job runs
  bool signed_out_while_linking = false;
  std::optional<std::pair<core::json::Value, ClientId>> queued_link_request;
  std::optional<core::json::Value> last_link_request;  // without its "userToken"
  std::optional<std::pair<HostClock::time_point, core::json::Value>> link_retry;
  std::uint64_t link_retry_count = 0;
  bool device_socket_started = false;
  std::uint16_t device_socket_port = 0;
  std::optional<HostClock::time_point> device_tunnel_polled_at;

  // Timers (monotonic).
  std::chrono::seconds idle_limit{300};
  std::optional<HostClock::time_point> idle_mark;
  std::optional<HostClock::time_point> exit_grace_mark;

  // Raised when the loop has ended, so the accept thread ends quietly.
  std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
  // Raised by the signal thread (SIGINT, SIGTERM, SIGHUP); cleared by the loop.
  std::shared_ptr<std::atomic<bool>> signalled = std::make_shared<std::atomic<bool>>(false);

  // The ends of collected workers' trees, beside the loop; last, so that it goes (joining
  // them) first.
  TreeEnds tree_ends;
};

}  // namespace vantrel::game::host
