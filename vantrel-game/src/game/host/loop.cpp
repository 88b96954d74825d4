#include "game/host/loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <type_traits>
#include <variant>

#include "core/text/decimal_number.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/device_link/device_console_commands.hpp"
#include "game/host/device_link/device_link.hpp"
#include "game/host/device_link/server_tunnel_drive.hpp"
#include "game/host/exit.hpp"
#include "game/host/instance/discovery.hpp"
#include "game/host/instance/folder.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/host/requests.hpp"
#include "game/host/state.hpp"
#include "game/host/system_shutdown.hpp"
#include "game/host/tick.hpp"
#include "game/host/workers/restore_sequencing.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/worker_events.hpp"
#include "game/host/workers/worker_exit.hpp"
#include "game/runner/runner_state.hpp"
#include "supervisor/env_text.hpp"
#include "supervisor/log/limited.hpp"
#include "supervisor/signals/shutdown.hpp"

namespace vantrel::game::host {
namespace {

constexpr auto kLoopWait = std::chrono::milliseconds(250);
constexpr auto kTickSpacing = std::chrono::milliseconds(200);
// The longest a quiet loop sleeps without a message. Everything it acts on either wakes it
// (a message, the signal) or is due at a time it knows; this only bounds what a thing due
// that it was not told of could wait.
constexpr auto kQuietLook = std::chrono::hours(1);
constexpr std::uint64_t kDefaultIdleSeconds = 300;
// Longer limits change nothing a person could see, and keep the clock arithmetic exact.
constexpr std::uint64_t kLongestIdleSeconds = 9'000'000'000ULL;

}  // namespace

std::shared_ptr<host_consoles::HostConsoles> make_host_consoles(
    std::shared_ptr<host_consoles::ConsoleRegistry> registry, HostSender sender) {
  auto on_command = [sender](std::string server_id, std::string command,
                             host_consoles::ConsoleReplySender reply) mutable {
    // When the loop has gone the message, and the reply sender with it, is dropped.
    (void)sender.send(DeviceConsoleCommand{std::move(server_id), std::move(command), std::move(reply)});
  };
  auto on_line = [sender](std::string server_id, std::string line) mutable {
    (void)sender.send(Broadcast{core::json::Value{
        {"event", "server-log"}, {"serverId", std::move(server_id)}, {"stream", "host"}, {"line", std::move(line)}}});
  };
  return std::make_shared<host_consoles::HostConsoles>(std::move(registry), std::move(on_command), std::move(on_line));
}

void dispatch_host_message(HostState& state, HostMessage message) {
  std::visit(
      [&](auto&& item) {
        using Kind = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<Kind, ParentGone>) {
          remove_discovery_if_ours(state.folder, state.pid);
          on_parent_gone(state);
        } else if constexpr (std::is_same_v<Kind, ClientRequest>) {
          if (item.repeated_key) {
            refuse_repeated_key(state, item.client, item.request, *item.repeated_key);
          } else {
            handle_client_request(state, item.client, std::move(item.request));
          }
        } else if constexpr (std::is_same_v<Kind, ClientGone>) {
          if (auto record = remove_client(state.clients, item.client)) drop_client(state, std::move(*record));
        } else if constexpr (std::is_same_v<Kind, NewClient>) {
          accept_client(state, state.next_client_id++, std::move(item.socket));
        } else if constexpr (std::is_same_v<Kind, ClientEvent>) {
          send_event_to_client(state, item.client, item.event.get());
        } else if constexpr (std::is_same_v<Kind, Broadcast>) {
          broadcast_event(state, item.event);
        } else if constexpr (std::is_same_v<Kind, ClientReply>) {
          send_event_to_client(state, item.client, item.event);
        } else if constexpr (std::is_same_v<Kind, WorkerLine>) {
          handle_worker_event(state, item.server_id, item.worker_token, std::move(item.event), HostClock::now());
        } else if constexpr (std::is_same_v<Kind, WorkerExit>) {
          handle_worker_exit(state, item.server_id, item.worker_token, HostClock::now());
        } else if constexpr (std::is_same_v<Kind, WorkerTreeEnded>) {
          handle_worker_tree_ended(state, item.server_id, item.worker_token);
        } else if constexpr (std::is_same_v<Kind, DeviceConsoleCommand>) {
          handle_device_console_command(state, item.server_id, std::move(item.command), std::move(item.reply),
                                        HostClock::now());
        } else if constexpr (std::is_same_v<Kind, LinkResult>) {
          finish_device_link(state, std::move(item.outcome));
        } else if constexpr (std::is_same_v<Kind, RestoreResult>) {
          finish_restore(state, std::move(item));
        } else if constexpr (std::is_same_v<Kind, RestoreFinished>) {
          end_restore(state, item.server_id);
        } else if constexpr (std::is_same_v<Kind, HostingAnswer>) {
          drive_server_tunnel(state, item.server_id, std::move(item.hosting), HostClock::now());
        } else if constexpr (std::is_same_v<Kind, SystemShutdown>) {
          on_system_shutdown(state);
        }
      },
      std::move(message));
}

namespace {

// When the host ends, the events that work sent before it finished still go out, ahead of
// the end: a job hands its last events to the loop before it counts as done, so they may
// still wait behind other messages. Requests and everything else that would begin new
// work are left, as an ending host takes no more.
void hand_on_last_events(HostState& state, std::deque<HostMessage>& waiting) {
  for (auto& message : waiting) {
    if (std::holds_alternative<Broadcast>(message) || std::holds_alternative<ClientEvent>(message) ||
        std::holds_alternative<ClientReply>(message)) {
      dispatch_host_message(state, std::move(message));
    }
  }
  waiting.clear();
}

}  // namespace

std::chrono::seconds idle_limit_from(const std::optional<std::string>& text) {
  const auto value = text ? core::parse_plus_decimal(*text) : std::nullopt;
  if (!value) return std::chrono::seconds(kDefaultIdleSeconds);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*value, kLongestIdleSeconds)));
}

std::expected<void, std::string> run_host(HostStartup startup, HostLoopOptions options) {
  auto channel = supervisor::make_unbounded_channel<HostMessage>();
  HostState state;
  state.sender = channel.sender;
  channel.sender.reset();
  state.build = startup.build;
  state.folder = startup.folder;
  state.reports.unsent_reports_folder = startup.folder / host_reports::kUnsentBackupReportsFolder;
  state.earlier_backup_reports = host_reports::take_earlier_backup_reports(state.reports);
  state.pid = startup.pid;
  state.worker_program = options.worker_program;
  state.most_clients = options.most_clients;
  state.host_consoles = make_host_consoles(state.consoles, state.sender);

  // Before any other thread, so that every thread inherits the blocked signals.
  if (options.watch_signals) {
    (void)supervisor::install_shutdown_handler([flag = state.signalled, wake = channel.receiver.waker()](int) {
      flag->store(true);
      wake.wake();
    });
  }
  // Without the threads that hear its parent and its clients the host cannot serve: it
  // gives up its start, leaving no discovery file behind.
  const auto not_started = [&state](std::string message) {
    remove_discovery_if_ours(state.folder, state.pid);
    remove_pid_file_if_ours(state.folder);
    return std::unexpected(std::move(message));
  };
  supervisor::unique_fd accept_reserve = open_reserve_descriptor();
  if (startup.parent && !spawn_parent_watch(*startup.parent, state.sender)) {
    return not_started("The host could not start watching the program that started it.");
  }
  // Ends (giving logind's lock back) after the exit sequence below.
  std::optional<SystemShutdownWatch> shutdown_watch;
  if (options.watch_system_shutdown) shutdown_watch.emplace(state.sender);

  auto client_reader = start_client_reader(state.sender);
  if (!client_reader) return not_started(client_reader.error());
  state.client_reader = std::move(*client_reader);
  // A second descriptor of the listening socket, shut down at exit to end the accept.
  supervisor::unique_fd listening_wake(::fcntl(startup.socket.socket.get(), F_DUPFD_CLOEXEC, 3));
  // It ends when its socket is shut down at exit, or with the process.
  const bool accepting = host_reports::start_job_thread(
      "the thread that accepts its clients",
      [listening = std::move(startup.socket.socket), reserve = std::move(accept_reserve),
       endpoint = startup.socket.endpoint, post = state.sender, ending = state.ending]() mutable {
        host_accept_loop(std::move(listening), std::move(reserve), std::move(endpoint), std::move(post),
                         std::move(ending));
      });
  if (!accepting) return not_started("The host could not start accepting its clients.");

  HostPost post = [sender = state.sender](ClientEvent event) mutable { return sender.send(std::move(event)); };
  auto runner = runner::new_runner_state(new_host_event_sink(std::move(post), state.reply_slot));
  if (!runner) return std::unexpected(runner.error());
  state.runner.emplace(std::move(*runner));
  state.idle_limit = idle_limit_from(supervisor::env_text("VANTREL_HOST_IDLE_SECS"));
  state.idle_mark = HostClock::now();
  if (options.on_consoles) options.on_consoles(state.host_consoles);
  if (options.on_ready) options.on_ready(state.sender);

  std::deque<HostMessage> waiting;
  auto last_tick = HostClock::now();
  // A message was handled since the last tick, which may have given the tick work.
  bool tick_owed = true;
  while (true) {
    if (state.signalled->exchange(false)) stop_all_and_exit(state);
    if (waiting.empty()) {
      // At rest the loop sleeps until a message, the signal or the next thing due; while
      // anything is in motion it keeps its turn.
      const auto before = HostClock::now();
      auto quiet = tick_owed ? before : host_quiet_until(state, before, kQuietLook);
      // Memory the host let go of is given back when it is due.
      if (const auto give_back = state.freed_memory->due_at()) quiet = std::min(quiet, *give_back);
      const auto status = channel.receiver.receive_all_until(quiet <= before ? before + kLoopWait : quiet, waiting);
      if (status == supervisor::ReceiveStatus::disconnected) break;
    }
    if (!waiting.empty()) {
      HostMessage message = std::move(waiting.front());
      waiting.pop_front();
      dispatch_host_message(state, std::move(message));
      tick_owed = true;
    }
    const auto now = HostClock::now();
    // Workers never make the loop wait: their input goes out as their pipes take it,
    // and ended workers are collected once they have gone.
    flush_worker_inputs(state);
    if (now - last_tick >= kTickSpacing) {
      reap_ended_workers(state, now);
      forget_ended_writers(state);
      host_tick(state, now);
      last_tick = now;
      tick_owed = false;
    }
    // What a flood let go of goes back once the loop has caught up with everything.
    if (waiting.empty() && !channel.receiver.has_items()) (void)state.freed_memory->give_back_if_due(now);
    if (idle_exit_due(state, now)) {
      (void)channel.receiver.receive_all_until(now, waiting);
      hand_on_last_events(state, waiting);
      break;
    }
  }

  run_exit_sequence(state);
  // No later line of their kind will carry them.
  supervisor::log_left_out_lines(supervisor::LeftOutLines::all);
  if (listening_wake) (void)::shutdown(listening_wake.get(), SHUT_RDWR);
  return {};
}

}  // namespace vantrel::game::host
