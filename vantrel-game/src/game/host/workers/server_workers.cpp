#include "game/host/workers/server_workers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "core/unicode.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/workers/game_leftovers.hpp"
#include "game/host/workers/start_requests.hpp"
#include "game/host/workers/worker_events.hpp"
#include "supervisor/job/spawn.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

std::optional<std::string> worker_text(const Value& request, const char* key) {
  if (!request.is_object()) return std::nullopt;
  const auto member = request.find(key);
  if (member == request.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

bool worker_flag(const Value& request, const char* key) {
  if (!request.is_object()) return false;
  const auto member = request.find(key);
  return member != request.end() && member->is_boolean() && member->get<bool>();
}

void worker_remove_member(Value& request, const char* key) {
  if (request.is_object()) request.erase(key);
}

void send_spawn_failure(HostState& state, ClientId client, const std::string& server_id, std::string_view message) {
  send_event_to_client(
      state, client,
      Value{{"event", "error"}, {"serverId", server_id}, {"code", "spawn_failed"}, {"message", message}});
}

// Past this many bytes gone out, the front of the queue is dropped (when it is at least
// half of it), so each byte is moved a bounded number of times.
constexpr std::size_t kWorkerInputCompactAt = 64 * 1024;
// A queue that held more than this gives its storage back once it has gone out.
constexpr std::size_t kWorkerInputKeptCapacity = 256 * 1024;

bool is_stop_request(const Value& value) {
  if (!value.is_object()) return false;
  const auto cmd = value.find("cmd");
  return cmd != value.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == "stop";
}

std::size_t waiting_bytes(const WorkerInput& input) { return input.unwritten.size() - input.taken; }

bool stop_waiting(const WorkerInput& input) { return input.stop_end && *input.stop_end > input.taken; }

// Drops what has gone out from the front of the queue; closes the input once nothing
// waits and it was to end then.
void settle_worker_input(WorkerInput& input) {
  if (input.taken == input.unwritten.size()) {
    if (input.unwritten.capacity() > kWorkerInputKeptCapacity) {
      std::string().swap(input.unwritten);
    } else {
      input.unwritten.clear();
    }
    input.taken = 0;
    input.stop_end.reset();
  } else if (input.taken >= kWorkerInputCompactAt && input.taken * 2 >= input.unwritten.size()) {
    input.unwritten.erase(0, input.taken);
    if (input.stop_end) input.stop_end = *input.stop_end > input.taken ? *input.stop_end - input.taken : 0;
    input.taken = 0;
  }
  if (input.close_when_written && input.unwritten.empty()) input.pipe.reset();
}

// Writes what the pipe takes now; false (input closed, reason logged) on a write error.
// The reason is kept unless the worker was told to stop, which may end it before it has
// read everything.
bool flush_worker_input(const std::string& server_id, ServerRecord& record) {
  WorkerInput& input = record.input;
  while (input.pipe && input.taken < input.unwritten.size()) {
    const ssize_t written =
        ::write(input.pipe.get(), input.unwritten.data() + input.taken, input.unwritten.size() - input.taken);
    if (written > 0) {
      input.taken += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    const std::string reason = written < 0 ? supervisor::os_error_text(errno) : std::string("it took nothing");
    supervisor::log("{}: closed its worker's input, which could not be written to: {}", server_id, reason);
    input.pipe.reset();
    input.unwritten.clear();
    input.taken = 0;
    input.stop_end.reset();
    if (record.run_state != "stopping") input.failure = reason;
    return false;
  }
  settle_worker_input(input);
  return true;
}

// The throwaway folder of a server ("ephemeral"), which the host may remove after the
// run only when it made the folder itself: a working folder named after the server that
// did not exist yet. A folder the host made earlier for the same path stays its own.
std::optional<MadeFolder> ephemeral_folder_for(HostState& state, const std::string& server_id, const Value& request) {
  const auto working = worker_text(request, "workingDir");
  if (!working || working->empty() || !worker_flag(request, "ephemeral")) return std::nullopt;
  const fs::path folder(*working);
  if (folder.filename() != server_id) return std::nullopt;
  if (server_id.empty() || server_id == "." || server_id == ".." || server_id.find('/') != std::string::npos ||
      !folder.is_absolute()) {
    supervisor::log("{} will be left in place after {} stops: Vantrel did not make that folder.", *working, server_id);
    return std::nullopt;
  }
  if (auto made = state.made_folders.find(folder); made != state.made_folders.end()) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == made->second.device &&
        status.st_ino == made->second.inode) {
      return made->second;
    }
    state.made_folders.erase(made);
  }
  struct stat status {};
  if (::lstat(folder.c_str(), &status) == 0 || errno != ENOENT) {
    supervisor::log("{} will be left in place after {} stops: Vantrel did not make that folder.", *working, server_id);
    return std::nullopt;
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || ::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  MadeFolder made{folder, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  state.made_folders[folder] = made;
  return made;
}

std::optional<std::pair<std::string, std::uint16_t>> lan_announce_from(const Value& request) {
  if (!request.is_object()) return std::nullopt;
  const auto lan = request.find("lanAnnounce");
  if (lan == request.end() || !lan->is_object()) return std::nullopt;
  const auto port = lan->find("port");
  if (port == lan->end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return std::nullopt;
  return std::pair{worker_text(*lan, "motd").value_or(""), static_cast<std::uint16_t>(port->get<std::uint64_t>())};
}

void relay_to_worker(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                     Value request, std::optional<host_backup::BackupSettings> backup) {
  ServerRecord& record = state.servers.at(server_id);
  const bool is_start = command == "start" || command == "start-minecraft";
  if (is_start && record.run_state == "running") {
    if (record.last_ports_event) broadcast_event(state, *record.last_ports_event);
    broadcast_event(state, Value{{"event", "server-started"}, {"serverId", server_id}});
    return;
  }
  worker_remove_member(request, "container");
  // The record changes only for a start the worker gets (a failed write aside, whose
  // worker is ending anyway).
  if (send_worker_command(state, server_id, request) == WorkerWrite::busy) {
    return refuse_for_busy_worker(state, client, server_id, request);
  }
  if (is_start) {
    const bool was_fetch_only = record.fetch_only;
    record.fetch_only = false;
    if (backup) record.backup = std::move(backup);
    if (was_fetch_only) {
      host_consoles::console_registry_open(*state.consoles, server_id, wants_ops_sync(command, request));
      record.game_folder = game_folder_of(command, request);
      record_game_folders(state.folder, state.servers);
    }
  }
}

void spawn_worker(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                  Value request, std::optional<host_backup::BackupSettings> backup) {
  worker_remove_member(request, "container");
  std::error_code error;
  const fs::path program =
      !state.worker_program.empty() ? state.worker_program : fs::read_symlink("/proc/self/exe", error);
  if (error || program.empty())
    return send_spawn_failure(state, client, server_id, "This computer could not start a server worker.");

  supervisor::ChildCommand child_command;
  child_command.program = program.native();
  child_command.args = {"supervise"};
  child_command.stdin_mode = supervisor::Stdio::pipe;
  child_command.stdout_mode = supervisor::Stdio::pipe;
  child_command.stderr_mode = supervisor::Stdio::inherit;
  auto job = std::make_unique<supervisor::GameJob>(supervisor::next_game_ownership_name());
  supervisor::mark_game_owner(job->name(), child_command);
  auto child = supervisor::spawn_child(std::move(child_command));
  if (!child) {
    job->released = true;  // nothing was started under it
    supervisor::log("{}: could not start its worker: {}", server_id, supervisor::os_error_text(child.error()));
    return send_spawn_failure(state, client, server_id, "This computer could not start a server worker.");
  }
  job->pgid.store(child->handle->pid());
  const std::uint64_t token = state.worker_counter++;
  (void)::fcntl(child->stdin_pipe.get(), F_SETFL, ::fcntl(child->stdin_pipe.get(), F_GETFL) | O_NONBLOCK);

  // Not collected yet, so the id is still this worker's. Without it (an old kernel) the
  // loop looks now and then whether the worker has ended.
  supervisor::unique_fd ended(static_cast<int>(::syscall(SYS_pidfd_open, child->handle->pid(), 0)));
  const bool end_watched = static_cast<bool>(ended);
  // It ends at the end of the worker's output.
  const bool reading = host_reports::start_job_thread(
      fmt::format("the output reader of {}'s worker", server_id),
      [post = state.sender, server_id, token, output = std::move(child->stdout_pipe), ended = std::move(ended),
       freed = state.freed_memory]() mutable {
        worker_stdout_reader(std::move(post), server_id, token, std::move(output), std::move(ended), std::move(freed));
      });
  if (!reading) {
    // A worker nobody hears is of no use: it goes at once, as a spawn that failed (its
    // job, dropped here, ends whatever else carries its ownership name).
    (void)child->handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)child->handle->wait();
    return send_spawn_failure(state, client, server_id, "This computer could not start a server worker.");
  }

  ServerRecord record;
  record.job = std::move(job);
  record.child = child->handle;
  record.end_watched = end_watched;
  // Not collected yet, so the id is still this worker's.
  record.worker_process = runner::run_process_of(static_cast<std::uint32_t>(child->handle->pid()));
  record.input.pipe = std::move(child->stdin_pipe);
  record.spawned_at = ServerClock::now();
  record.worker_token = token;
  record.fetch_only = command == "fetch";
  record.minecraft = command == "start-minecraft";
  if (command == "start-minecraft" && !(request.is_object() && request.contains("exePath"))) {
    record.java_working_dir = worker_text(request, "workingDir");
  }
  record.ephemeral_dir = ephemeral_folder_for(state, server_id, request);
  record.game_folder = game_folder_of(command, request);
  record.lan_announce = lan_announce_from(request);
  if (command != "fetch") {
    host_consoles::console_registry_open(*state.consoles, server_id, wants_ops_sync(command, request));
  }
  record.backup = std::move(backup);
  record.stats = make_server_stats(request);

  Value hello{{"cmd", "hello"}, {"protocol", 1}};
  if (state.seal_key) hello["sealKey"] = *state.seal_key;
  const bool written = write_line_to_worker(server_id, record, hello) == WorkerWrite::written &&
                       write_line_to_worker(server_id, record, request) == WorkerWrite::written;
  state.servers.insert_or_assign(server_id, std::move(record));
  record_game_folders(state.folder, state.servers);
  if (!written) {
    send_spawn_failure(state, client, server_id, "The server's process could not be started.");
    close_worker_input(state, server_id);
  }
}

}  // namespace

WorkerWrite write_line_to_worker(const std::string& server_id, ServerRecord& record, const Value& value) {
  WorkerInput& input = record.input;
  if (!input.pipe || input.close_when_written) return WorkerWrite::closed;
  std::string line = core::json::write_compact(value);
  line.push_back('\n');
  const bool stop = is_stop_request(value);
  if (waiting_bytes(input) + line.size() > kMostUnwrittenWorkerInput) {
    if (!stop) return WorkerWrite::busy;
    if (stop_waiting(input)) return WorkerWrite::written;
  }
  input.unwritten.append(line);
  if (stop) input.stop_end = input.unwritten.size();
  return flush_worker_input(server_id, record) ? WorkerWrite::written : WorkerWrite::closed;
}

void flush_worker_inputs(HostState& state) {
  for (auto& [server_id, record] : state.servers) {
    if (!record.input.unwritten.empty()) (void)flush_worker_input(server_id, record);
  }
}

WorkerWrite send_worker_command(HostState& state, const std::string& server_id, const Value& request) {
  auto found = state.servers.find(server_id);
  if (found == state.servers.end() || found->second.closing) return WorkerWrite::closed;
  const bool stop = is_stop_request(request);
  if (stop) found->second.run_state = "stopping";
  const WorkerWrite written = write_line_to_worker(server_id, found->second, request);
  if (stop && written == WorkerWrite::written) found->second.stop_owed = true;
  return written;
}

void refuse_for_busy_worker(HostState& state, ClientId client, const std::string& server_id, const Value& request) {
  send_busy(state, client, server_id, kWorkerBusyMessage, request);
}

Value console_not_running(const std::string& server_id, const std::optional<Value>& req_id) {
  Value event{{"event", "console-response"}, {"serverId", server_id}, {"response", "The server is not running."}};
  if (req_id) event["reqId"] = *req_id;
  return event;
}

void note_stop_sender(const HostState& state, ServerRecord& record, ClientId client) {
  std::erase_if(record.stop_senders, [&](ClientId sender) { return !state.clients.contains(sender); });
  if (std::ranges::find(record.stop_senders, client) == record.stop_senders.end()) {
    record.stop_senders.push_back(client);
  }
}

void answer_stop_senders(HostState& state, ServerRecord& record, const Value& answer) {
  for (const ClientId sender : std::exchange(record.stop_senders, {})) send_event_to_client(state, sender, answer);
}

bool server_stopping(const ServerRecord& record) { return record.stop_owed; }

void close_worker_input(HostState& state, const std::string& server_id) {
  auto found = state.servers.find(server_id);
  if (found == state.servers.end()) return;
  found->second.closing = true;
  found->second.input.close_when_written = true;
  settle_worker_input(found->second.input);
}

void start_server_worker(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                         Value request, std::optional<host_backup::BackupSettings> backup) {
  if (state.stopping || state.hand_over) {
    send_event_to_client(state, client,
                         Value{{"event", "error"},
                               {"serverId", server_id},
                               {"code", "busy"},
                               {"message", "Vantrel is stopping its servers. Try again in a moment."}});
    return;
  }
  if (state.restores.contains(server_id)) return refuse_while_restoring(state, client, server_id, request);
  const auto record = state.servers.find(server_id);
  const bool ending = record != state.servers.end() && (record->second.closing || server_stopping(record->second));
  if (ending || (record == state.servers.end() && state.pending_starts.contains(server_id))) {
    return supersede_start(state, client, server_id, command, std::move(request), std::move(backup));
  }
  if (record != state.servers.end())
    return relay_to_worker(state, client, server_id, command, std::move(request), std::move(backup));
  spawn_worker(state, client, server_id, command, std::move(request), std::move(backup));
}

bool is_bedrock_server_exe(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".exe")) name.remove_suffix(4);
  return core::unicode::equals_ascii_ignore_case(name, "bedrock_server");
}

bool wants_ops_sync(std::string_view command, const Value& request) {
  if (command != "start-minecraft") return false;
  if (!request.is_object() || !request.contains("exePath")) return true;
  return worker_flag(request, "opsSync");
}

}  // namespace vantrel::game::host
