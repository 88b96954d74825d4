#include "game/runner/minecraft/minecraft_start.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "game/demux/crossplay_listener.hpp"
#include "game/minecraft/install/install_server.hpp"
#include "game/minecraft/install/server_files.hpp"
#include "game/runner/console_lines.hpp"
#include "game/runner/folder/server_folder_claim.hpp"
#include "game/runner/folder/server_folder_restore.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "game/runner/minecraft/companion.hpp"
#include "game/runner/minecraft/minecraft_launch.hpp"
#include "game/runner/minecraft/minecraft_ready_watch.hpp"
#include "supervisor/executor/executor.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/process_engine/monitor.hpp"
#include "supervisor/rcon/kept_connections.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::runner {

namespace fs = std::filesystem;

namespace {

// The memory an install is told about when the request names none.
constexpr std::uint32_t kInstallMemoryMb = 2048;

RunnerError minecraft_watch_not_started() {
  return RunnerError{RunnerErrorCode::spawn_failed, "This computer could not start a server worker."};
}

void set_minecraft_run_state(JobStatus& status, std::string_view state) {
  std::lock_guard guard(status.lock);
  status.state = std::string(state);
}

// Takes the server folder's claim once the folder exists, ending whatever game an earlier
// run killed outright left there and putting right what an interrupted restore left. A
// folder that does not exist yet is claimed later, when the install or the server files
// create it; one that never exists is never claimed, and the server's start then fails on
// it.
std::expected<void, RunnerError> claim_existing_server_folder(const MinecraftJob& job, const fs::path& folder,
                                                              std::optional<ServerFolderClaim>& claim) {
  if (claim) return {};
  std::error_code error;
  if (!fs::is_directory(folder, error)) return {};
  auto claimed = claim_server_folder(folder);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (auto ended = end_abandoned_game(*claimed); !ended) return std::unexpected(std::move(ended.error()));
  if (auto repaired = repair_restore_before_start(folder, job.sink, job.server_id); !repaired) {
    return std::unexpected(std::move(repaired.error()));
  }
  claim.emplace(std::move(*claimed));
  return {};
}

}  // namespace

std::expected<void, RunnerError> start_minecraft_server(const MinecraftJob& job) {
  const protocol::command::StartMinecraft& request = job.request;

  std::map<std::string, std::string> environment;
  for (const auto& [name, value] : request.plugin_env) {
    if (filter_plugin_env(name)) environment.emplace(name, value);
  }

  auto folder = resolve_server_folder(request.working_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Held until this function returns, after the server's tree is gone.
  std::optional<ServerFolderClaim> claim;
  if (auto claimed = claim_existing_server_folder(job, *folder, claim); !claimed)
    return std::unexpected(claimed.error());

  std::string java = request.java_path;
  std::optional<std::string> jar = request.jar_path;
  std::optional<std::vector<std::string>> java_args = request.java_args;
  std::optional<protocol::Companion> companion = request.companion;
  if (request.install && !request.exe_path) {
    auto installed = minecraft_install::install_minecraft_server(
        *folder, *request.install, request.java_path, request.memory_mb.value_or(kInstallMemoryMb),
        [&job](std::string_view line) { emit_host_log_line(job.sink, job.server_id, line); },
        [stop = job.stop] { return stop->load(); });
    if (!installed) return std::unexpected(RunnerError{RunnerErrorCode::fetch_failed, std::move(installed.error())});
    java = installed->java_path;
    jar = core::unicode::to_valid_utf8(installed->jar_path.string());
    java_args = installed->java_args;
    // A companion meant to run on the request's Java runs on the one the install chose.
    if (companion && companion->program == request.java_path) companion->program = java;
  }

  if (job.stop->load()) {
    set_minecraft_run_state(*job.status, run_state::stopped);
    job.sink(protocol::event::ServerStopped{.server_id = job.server_id});
    return {};
  }

  if (request.files) {
    std::error_code error;
    fs::create_directories(*folder, error);
    if (error)
      return std::unexpected(RunnerError{RunnerErrorCode::spawn_failed, "The server folder cannot be created."});
    if (auto claimed = claim_existing_server_folder(job, *folder, claim); !claimed)
      return std::unexpected(claimed.error());
    auto written = minecraft_install::write_minecraft_files(
        *folder, *request.files, HostLogTarget{.sink = job.sink, .server_id = job.server_id});
    if (!written) return std::unexpected(std::move(written.error()));
  }
  if (auto claimed = claim_existing_server_folder(job, *folder, claim); !claimed)
    return std::unexpected(claimed.error());

  auto launch = plan_minecraft_launch(MinecraftLaunchInputs{
      .server_folder = *folder,
      .exe_path = request.exe_path,
      .java = java,
      .jar = jar,
      .java_args = java_args,
      .memory_mb = request.memory_mb,
  });
  if (!launch) return std::unexpected(std::move(launch.error()));

  // A password without a port is neither used nor hidden.
  std::optional<supervisor::RconTarget> rcon;
  std::vector<std::string> secret_values;
  if (request.rcon_port && request.rcon_password && !request.rcon_password->empty()) {
    rcon = supervisor::RconTarget{.address = fmt::format("127.0.0.1:{}", *request.rcon_port),
                                  .password = *request.rcon_password,
                                  .protocol = supervisor::RconProtocol::minecraft};
    secret_values.push_back(*request.rcon_password);
  }
  const auto secrets = std::make_shared<const std::vector<std::string>>(std::move(secret_values));

  supervisor::EngineSettings settings =
      launch->bedrock ? supervisor::minecraft_engine_settings() : supervisor::default_engine_settings();
  settings.console_secrets = *secrets;
  const std::shared_ptr<supervisor::ProcessEngine> engine = supervisor::select_executor(
      supervisor::ProcessLaunch{
          .program = std::move(launch->program), .args = std::move(launch->args), .env_remove = {}, .env = environment},
      std::move(settings));

  // The name is on record before any process carries it, so that a run killed outright
  // leaves the next run on this folder a way to end the tree.
  const std::string owner = supervisor::next_game_ownership_name();
  if (claim) {
    if (auto recorded = record_game_owner(*claim, owner); !recorded) return std::unexpected(recorded.error());
  }
  engine->job = std::make_shared<supervisor::GameJob>(owner);

  {
    std::lock_guard guard(job.status->lock);
    job.status->console_input = engine;
    job.status->console_secrets = secrets;
    // A kept connection must not outlive the route it was made for.
    if (auto replaced = std::exchange(job.status->rcon, rcon)) supervisor::forget_rcon_connection(*replaced);
  }
  // Whichever way the run ends, its kept console connection closes with it.
  struct ForgetMinecraftConsoleOnExit {
    const std::optional<supervisor::RconTarget>& rcon;
    ~ForgetMinecraftConsoleOnExit() {
      if (rcon) supervisor::forget_rcon_connection(*rcon);
    }
  } forget_console_on_exit{rcon};

  const supervisor::SharedFlag ready_seen = supervisor::make_shared_flag();
  const supervisor::SharedFlag started_reported = supervisor::make_shared_flag();
  const supervisor::SharedFlag run_ended = supervisor::make_shared_flag();

  // The threads of the run, in the order they start. The guard after them tells them the
  // run is over before they are joined (or the listener stopped), however this returns.
  std::optional<supervisor::ThreadHandle<void>> ready_watch;
  std::optional<supervisor::ThreadHandle<void>> companion_thread;
  std::optional<demux::CrossplayListener> listener;
  struct EndMinecraftRunOnExit {
    const supervisor::SharedFlag& run_ended;
    ~EndMinecraftRunOnExit() { run_ended->store(true); }
  } end_run_on_exit{run_ended};

  auto watch =
      supervisor::spawn_thread(supervisor::ThreadOptions{}, [state = MinecraftReadyWatch{
                                                                 .server_id = job.server_id,
                                                                 .rcon = rcon,
                                                                 .run_ended = run_ended,
                                                                 .ready_seen = ready_seen,
                                                                 .started_reported = started_reported,
                                                                 .stop = job.stop,
                                                                 .status = job.status,
                                                                 .sink = job.sink,
                                                                 .engine = engine,
                                                             }]() mutable { minecraft_ready_watch(std::move(state)); });
  if (!watch) return std::unexpected(minecraft_watch_not_started());
  ready_watch.emplace(std::move(*watch));

  if (request.demux) {
    auto opened = demux::start_crossplay_listener(*request.demux);
    if (!opened) {
      return std::unexpected(
          RunnerError{RunnerErrorCode::spawn_failed,
                      fmt::format("The crossplay listener could not be opened: {}", opened.error())});
    }
    listener.emplace(std::move(*opened));
  }

  if (companion) {
    auto started =
        supervisor::spawn_thread(supervisor::ThreadOptions{}, [state = CompanionStart{
                                                                   .server_id = job.server_id,
                                                                   .companion = std::move(*companion),
                                                                   .stop = job.stop,
                                                                   .sink = job.sink,
                                                                   .run_ended = run_ended,
                                                                   .secrets = secrets,
                                                               }]() mutable { companion_starter(std::move(state)); });
    if (!started) return std::unexpected(minecraft_watch_not_started());
    companion_thread.emplace(std::move(*started));
  }

  const MinecraftConsoleContext console{
      .secrets = *secrets,
      .server_id = job.server_id,
      .recent_lines = std::make_shared<RecentLines>(),
      .ready_marker = request.ready_marker,
      .ready = ready_seen,
      .sink = job.sink,
  };
  bool spawned = false;
  auto outcome = supervisor::monitor_game_process(
      engine, *folder, job.stop,
      [&console](std::string text, std::string_view stream) { forward_console_line(console, text, stream); },
      [ready_seen] { signal_ready(*ready_seen); },
      [&](std::uint32_t game) {
        spawned = true;
        if (claim) record_game_started(*claim, owner, game);
      });

  // Whatever is left of the tree goes before the run is called over. A tree that will not
  // go stays owned, and its job kills it again when it is let go.
  if (auto killed = supervisor::kill_owned_process_tree(engine->job); killed && claim) forget_game_owner(*claim);

  run_ended->store(true);
  (void)ready_watch->join();
  // The companion is killed, with everything it started, before the end is reported.
  if (companion_thread) (void)companion_thread->join();

  if (job.stop->load()) {
    set_minecraft_run_state(*job.status, run_state::stopped);
    job.sink(protocol::event::ServerStopped{.server_id = job.server_id});
  } else {
    // Only a requested stop is a stop: a Minecraft server that ends by itself, even with
    // code 0, has crashed.
    set_minecraft_run_state(*job.status, run_state::crashed);
    // One that could not be started at all says why (its console has nothing to show).
    if (!outcome && !spawned) {
      emit_error_event(job.sink, job.server_id, std::nullopt,
                       RunnerError{RunnerErrorCode::spawn_failed, outcome.error()});
    }
    job.sink(protocol::event::ServerCrashed{
        .server_id = job.server_id,
        .code = parse_exit_code_text(outcome ? std::nullopt : std::optional<std::string_view>(outcome.error())),
        .tail = recent_tail(*console.recent_lines),
    });
  }
  if (listener) demux::stop_crossplay_listener(*listener);
  return {};
}

void minecraft_lifecycle_thread(MinecraftJob job) {
  if (auto outcome = start_minecraft_server(job); !outcome) {
    if (!job.stop->load()) emit_error_event(job.sink, job.server_id, std::nullopt, std::move(outcome.error()));
    set_minecraft_run_state(*job.status, run_state::stopped);
    job.sink(protocol::event::ServerStopped{.server_id = job.server_id});
  }
  std::lock_guard guard(job.status->lock);
  job.status->console_input.reset();
}

}  // namespace vantrel::game::runner
