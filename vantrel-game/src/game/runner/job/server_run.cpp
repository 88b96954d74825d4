#include "game/runner/job/server_run.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "game/extensions/registry.hpp"
#include "game/extensions/run_threads.hpp"
#include "game/runner/console_lines.hpp"
#include "game/runner/folder/server_folder_claim.hpp"
#include "game/runner/folder/server_folder_restore.hpp"
#include "game/runner/job/launch_plan.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "game/runner/job/run_flags.hpp"
#include "game/runner/job/run_outcome.hpp"
#include "game/runner/job/watch_loop.hpp"
#include "game/runner/network/network_watcher.hpp"
#include "supervisor/log.hpp"
#include "supervisor/process_engine/monitor.hpp"
#include "supervisor/rcon/kept_connections.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::runner {

using extensions::ExtensionRun;

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

using extensions::send_watch_actions;

// The extension's share of the console line path: its hiding test and its watcher. The
// line waits for the watcher's lock, so a line that arrives while the watch loop or the
// end-of-run call holds the watcher is still seen; those calls are short.
std::shared_ptr<ExtensionLineWatch> line_watch_of(const std::shared_ptr<ExtensionRun>& run) {
  if (!run) return nullptr;
  auto watch = std::make_shared<ExtensionLineWatch>();
  if (run->spec && run->spec->hides_line) {
    watch->hides = [hides = run->spec->hides_line](std::string_view line) { return hides(line); };
  }
  watch->watch = [run](const std::string& line, std::string_view stream) {
    if (!run->watcher || (run->disabled && run->disabled->load())) return;
    std::vector<extensions::WatchAction> actions;
    {
      std::lock_guard lock(run->watcher->lock);
      // The watcher may have failed inside while this line waited.
      if (!run->watcher->watcher || (run->disabled && run->disabled->load())) return;
      try {
        actions = run->watcher->watcher->on_console_line(line, stream);
      } catch (...) {
        switch_off_failed_watcher(run->disabled, run->name);
        return;
      }
    }
    send_watch_actions(*run, std::move(actions));
  };
  return watch;
}

// The extension as the watch loop drives it: the watcher's phase calls and, when the
// launch gives players access, the extension's players answer.
std::shared_ptr<ExtensionLoopWatch> loop_watch_of(const std::shared_ptr<ExtensionRun>& run,
                                                  const std::optional<extensions::ResolvedAccess>& players_access,
                                                  const std::string& server_id) {
  if (!run) return nullptr;
  auto watch = std::make_shared<ExtensionLoopWatch>();
  watch->name = run->name;
  if (run->disabled) watch->watcher_disabled = run->disabled;
  watch->on_phase = [run](bool stopping) {
    if (!run->watcher) return PhaseCall::delivered;
    std::unique_lock lock(run->watcher->lock, std::try_to_lock);
    if (!lock.owns_lock()) return PhaseCall::busy;
    if (!run->watcher->watcher || (run->disabled && run->disabled->load())) return PhaseCall::delivered;
    std::vector<extensions::WatchAction> actions;
    try {
      actions = run->watcher->watcher->on_ready(stopping);
    } catch (...) {
      // Switched off before the lock is let go, so that no console line reaches the
      // failed watcher; the loop contains the failure and says so.
      if (run->disabled) run->disabled->store(true);
      throw;
    }
    send_watch_actions(*run, std::move(actions));
    return PhaseCall::delivered;
  };
  if (players_access) {
    watch->players = [name = run->name, config = run->config, server_id, access = *players_access](
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& cancelled) -> std::optional<std::vector<protocol::PlayerEntry>> {
      auto found = extensions::find_extension(name);
      if (!found) return std::nullopt;
      const extensions::AccessContext context{
          .extension_name = name,
          .config = config,
          .server_id = server_id,
          .access = access,
          .give_up = [deadline, cancelled] { return cancelled() || std::chrono::steady_clock::now() >= deadline; },
      };
      auto players = found->extension->players(context);
      if (!players) return std::nullopt;
      return std::move(*players);
    };
  }
  return watch;
}

// The end of the run's extension: the watcher's end-of-run call when the run holds the
// last reference (the console path and the watch loop, its other holders, are done with
// it by then), else only a note.
void end_extension(std::shared_ptr<ExtensionRun>& extension, bool failed, const protocol::EventSink& sink) {
  if (!extension) return;
  if (extension.use_count() != 1) {
    supervisor::log("A game extension was still in use after its server exited.");
    extension.reset();
    return;
  }
  ExtensionRun run = std::move(*extension);
  extension.reset();
  extensions::extension_stop_hook(std::move(run), failed, sink);
}

std::vector<DeclaredPort> declared_ports_of(const core::descriptor::GameDescriptor& descriptor) {
  std::vector<DeclaredPort> ports;
  for (const auto& port : descriptor.ports) {
    ports.push_back(DeclaredPort{
        .port = port.port,
        .protocol = port.proto == core::descriptor::PortProto::tcp ? ListenerProtocol::tcp : ListenerProtocol::udp,
    });
  }
  return ports;
}

}  // namespace

std::expected<void, RunnerError> run_server(const JobContext& job, const protocol::command::Start& request,
                                            const InstalledServer& server, SaveMountGuard& guard) {
  auto server_folder = resolve_server_folder(request.server_dir);
  if (!server_folder) return std::unexpected(std::move(server_folder.error()));
  // Held until this function returns, after the run's process tree is gone.
  auto claim = claim_server_folder(*server_folder);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (auto ended = end_abandoned_game(*claim); !ended) return std::unexpected(std::move(ended.error()));
  if (auto repaired = repair_restore_before_start(*server_folder, job.sink, job.server_id); !repaired) {
    return std::unexpected(std::move(repaired.error()));
  }
  record_save_paths(*server_folder, job.descriptor.saves.paths);

  auto prepared = extensions::prepare_extension(extensions::ExtensionStart{
      .descriptor = job.descriptor,
      .server_id = job.server_id,
      .runtime_root = server.runtime_root,
      .server_folder = *server_folder,
      .stop = job.stop,
      .sink = job.sink,
      .open_prompt = job.open_prompt,
  });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Shared with the console line path and the watch loop for the length of the run.
  std::shared_ptr<ExtensionRun> extension;
  if (*prepared) extension = std::make_shared<ExtensionRun>(std::move(**prepared));

  auto plan = prepare_launch(LaunchInputs{
      .stop = *job.stop,
      .import_folder = view_of(request.import_folder),
      .server_id = job.server_id,
      .server_folder = *server_folder,
      .descriptor = job.descriptor,
      .platform = kHostPlatform,
      .sink = job.sink,
      .runtime_folder = server.runtime_folder,
      .server_name = request.server_name,
      .settings = request.settings,
      .secrets = request.secrets,
      .bind_address = view_of(request.bind_address),
      .java_path = view_of(server.java_path),
      .extension = extension.get(),
      .mount_guard = guard,
  });
  if (!plan) {
    end_extension(extension, true, job.sink);
    return std::unexpected(std::move(plan.error()));
  }
  // A run refused before its verdict ends its extension as failed.
  struct EndExtensionOnExit {
    std::shared_ptr<ExtensionRun>& extension;
    const protocol::EventSink& sink;
    ~EndExtensionOnExit() { end_extension(extension, true, sink); }
  } end_extension_on_exit{extension, job.sink};

  const std::shared_ptr<supervisor::ProcessEngine> engine = plan->engine;
  if (extension) extensions::extension_watch(*extension, engine, plan->rcon, job.stop, job.sink);
  const auto secrets = std::make_shared<const std::vector<std::string>>(engine->settings.console_secrets);
  {
    std::lock_guard lock(job.status->lock);
    job.status->console_input = engine;
    job.status->console_secrets = secrets;
    // A kept connection must not outlive the route it was made for.
    if (auto replaced = std::exchange(job.status->rcon, plan->rcon)) supervisor::forget_rcon_connection(*replaced);
  }
  // Whichever way the run ends, its kept console connection closes with it.
  struct ForgetConsoleOnExit {
    const std::optional<supervisor::RconTarget>& rcon;
    ~ForgetConsoleOnExit() {
      if (rcon) supervisor::forget_rcon_connection(*rcon);
    }
  } forget_console_on_exit{plan->rcon};

  if (engine->job) {
    if (auto recorded = record_game_owner(*claim, engine->job->name()); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }

  const RunFlags flags;

  NetworkWatcherContext watcher_context{
      .descriptor = job.descriptor,
      .job = engine->job,
      .network_watch = job.network_watch,
      .port_ranges = job.port_ranges,
      .probe_mode = job.probe_mode,
      .flags = flags,
      .stop = job.stop,
  };
  WatchLoopState loop_state{
      .server_id = job.server_id,
      .declared_ports = declared_ports_of(job.descriptor),
      .ports_map = plan->ports,
      .players_command = job.descriptor.observe.players_command,
      .rcon = plan->rcon,
      .player_count = job.descriptor.observe.players,
      .flags = flags,
      .stop = job.stop,
      .status = job.status,
      .server = engine,
      .sink = job.sink,
      .extension_watch = loop_watch_of(extension, plan->players_access, job.server_id),
  };

  // The watcher starts before the game, so its start is the origin of the run's network
  // timings. Without the watchers nothing would enforce the port rules or the readiness
  // time, so a run whose watchers cannot start does not start the game at all.
  auto watcher = supervisor::spawn_thread(
      supervisor::ThreadOptions{},
      [context = std::move(watcher_context)]() mutable { run_network_watcher(std::move(context)); });
  if (!watcher) return std::unexpected(run_cannot_continue_error());
  auto loop = supervisor::spawn_thread(supervisor::ThreadOptions{}, [state = std::move(loop_state)]() mutable {
    extension_watch_loop(std::move(state));
  });
  if (!loop) {
    supervisor::raise_and_ring(*flags.run_over);
    (void)watcher->join();
    return std::unexpected(run_cannot_continue_error());
  }
  // Without a ready checker the game's own readiness signs still count.
  std::optional<supervisor::ThreadHandle<void>> ready_checker;
  if (extension && plan->readiness_access) {
    ready_checker = extensions::extension_ready_hook(*extension, *plan->readiness_access, flags.ready_signal,
                                                     flags.run_over, job.stop, job.sink);
  }
  // Declared after the thread handles, so that should anything below unwind, the watchers
  // learn that the run is over before the handles join them.
  struct RaiseOnExit {
    const supervisor::SharedFlag& flag;
    ~RaiseOnExit() { supervisor::raise_and_ring(*flag); }
  } run_over_on_exit{flags.run_over};

  GameConsoleContext console{
      .recent_lines = flags.recent_lines,
      .secrets = *secrets,
      .extension = line_watch_of(extension),
      .sink = job.sink,
      .server_id = job.server_id,
  };
  bool spawned = false;
  auto outcome = supervisor::monitor_game_process(
      engine, plan->working_folder, job.stop,
      supervisor::LineBatchSink(
          [&console](std::span<const supervisor::ConsoleLine> lines) { watch_extension_lines(console, lines); }),
      [ready = flags.ready_signal] { signal_ready(*ready); },
      [&](std::uint32_t game) {
        spawned = true;
        if (engine->job) record_game_started(*claim, engine->job->name(), game);
      });

  // Whatever is left of the tree goes before the watchers learn that the run is over.
  if (auto killed = supervisor::kill_owned_process_tree(engine->job); !killed) {
    record_inspection_error(*job.network_watch, killed.error());
    flags.network_failed->store(true);
    store_run_error(*flags.run_error, run_cannot_continue_error());
  } else {
    forget_game_owner(*claim);
  }

  supervisor::raise_and_ring(*flags.run_over);
  // A watcher that failed inside has nothing more to say; the flags tell what it saw.
  (void)watcher->join();
  (void)loop->join();
  if (ready_checker) (void)ready_checker->join();
  // The console path and the watch loop held the extension; both are done with it.
  console.extension.reset();

  const std::optional<RunnerError> extension_error =
      extension ? extensions::extension_error_snapshot(*extension) : std::nullopt;
  {
    std::lock_guard lock(flags.run_error->lock);
    std::optional<RunnerError> stored = std::exchange(flags.run_error->error, std::nullopt);
    if (auto error = choose_run_error(std::move(stored), extension_error, flags.ready_timed_out->load())) {
      emit_error_event(job.sink, job.server_id, std::nullopt, std::move(*error));
    }
  }

  const RunEnd end = decide_run_end(RunFacts{
      .stop_requested = job.stop->load(),
      .ready_signal = flags.ready_signal->load(),
      .started = flags.started->load(),
      .network_failed = flags.network_failed->load(),
      .ready_timed_out = flags.ready_timed_out->load(),
      .extension_failed = extension_error.has_value(),
      .monitor_outcome = outcome ? std::nullopt : std::optional<std::string>(outcome.error()),
      // A monitor that never started its child gives the start's own failure.
      .start_failure = outcome || spawned ? std::nullopt : std::optional<std::string>(outcome.error()),
  });
  end_extension(extension, !end.clean, job.sink);
  report_run_end(job.sink, job.server_id, *job.status, end, recent_tail(*flags.recent_lines));
  return {};
}

}  // namespace vantrel::game::runner
