#include "game/runner/command_dispatch.hpp"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

#include "core/engine/extensions/seal_key.hpp"
#include "game/runner/console_senders.hpp"
#include "game/runner/extension_requests.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "game/runner/job/server_job.hpp"
#include "game/runner/job/translation_shim.hpp"
#include "game/runner/minecraft/minecraft_start.hpp"
#include "game/runner/network/tunnel.hpp"
#include "game/runner/runner_tick.hpp"
#include "supervisor/log.hpp"
#include "supervisor/process_engine/console/delivery.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::runner {
namespace {

using namespace protocol::command;

// A job that is over has only its last lines to write; a bound all the same.
constexpr auto kLongestJobFinish = std::chrono::minutes(2);

bool job_is_live(const RunnerState& runner) { return runner.job && !runner.job->thread.is_finished(); }

bool job_is_for(const RunnerState& runner, std::string_view server_id) {
  return job_is_live(runner) && runner.job->server_id == server_id;
}

// The job slot made ready for a new job: false (and `busy` sent) while a job lives that
// has not ended; otherwise the old job, if any, is joined and let go. A job that has
// ended but whose thread is still finishing is waited for here.
bool free_job_slot(RunnerState& runner, std::string_view server_id) {
  if (!runner.job) return true;
  if (!runner.job->thread.is_finished() && !job_has_ended(*runner.job->status)) {
    // A server that was told to stop is not running any more, as far as its user knows.
    const bool stopping =
        runner.job->server_id == server_id && job_run_state(*runner.job->status).state == run_state::stopping;
    emit_error_event(
        runner.sink, server_id, std::nullopt,
        RunnerError{RunnerErrorCode::busy, stopping ? "This server is still stopping. Start it again once it "
                                                      "has stopped."
                                                    : "This server is already starting or running."});
    return false;
  }
  JobSlot old = std::move(*runner.job);
  runner.job.reset();
  (void)old.thread.join();  // a failure it died of has nothing left to report
  // The old job's tunnel goes with it, as the tick would end it, so that it is never
  // taken for the tunnel of the job that replaces it.
  stop_gateway_tunnel(runner);
  runner.pending_tunnel.reset();
  return true;
}

void report_no_worker(const RunnerState& runner, std::string_view server_id) {
  emit_error_event(runner.sink, server_id, std::nullopt,
                   RunnerError{RunnerErrorCode::spawn_failed, "This computer could not start a server worker."});
}

bool handle_hello(RunnerState& runner, const Hello& hello) {
  // A bad key leaves the one installed before it; the greeting itself still counts.
  if (hello.seal_key) {
    if (auto installed = core::extensions::install_seal_key_hex(*hello.seal_key); !installed) {
      supervisor::log_line(installed.error());
    }
  }
  if (hello.protocol == protocol::kProtocolVersion) {
    emit_ready(runner);
    return true;
  }
  supervisor::log("Unsupported runner protocol {}; expected {}.", hello.protocol, protocol::kProtocolVersion);
  return false;
}

template <class Request>
void handle_job_request(RunnerState& runner, Request request) {
  const std::string server_id = request.server_id;
  std::string_view target = kHostPlatform;
  if constexpr (std::is_same_v<Request, Fetch>) {
    if (request.target) target = *request.target;
  }
  auto descriptor = check_descriptor_for_host(request.descriptor.get(), request.licence_accepted, target);
  if (!descriptor) {
    emit_error_event(runner.sink, server_id, std::nullopt, std::move(descriptor.error()));
    return;
  }
  // The user id first: an ordinary user's start reads no processor description here.
  if (::geteuid() == 0 && under_translation_layer()) {
    emit_error_event(runner.sink, server_id, std::nullopt,
                     RunnerError{RunnerErrorCode::spawn_failed,
                                 "Game servers do not run as an administrator. Update Vantrel Desktop and try again."});
    return;
  }
  if (!free_job_slot(runner, server_id)) return;

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto status = std::make_shared<JobStatus>();
  {
    std::lock_guard guard(runner.network_watch->lock);
    runner.network_watch->report = {};
  }
  JobContext context{
      .descriptor = std::move(*descriptor),
      .request = JobRequest(std::move(request)),
      .server_id = server_id,
      .stop = stop,
      .status = status,
      .sink = runner.sink,
      .network_watch = runner.network_watch,
      .port_ranges = runner.port_ranges,
      .probe_mode = runner.probe_mode,
      .open_prompt = runner.open_prompt,
  };
  // The job thread spawns the server, whose parent-death signal follows that thread: it
  // lives exactly as long as the job.
  auto thread = supervisor::spawn_thread(
      supervisor::ThreadOptions{.name = std::string(kGameLifecycleThread), .stack_size = kJobThreadStack},
      [context = std::move(context)]() mutable { game_lifecycle_thread(std::move(context)); });
  if (!thread) {
    report_no_worker(runner, server_id);
    return;
  }
  runner.job.emplace(JobSlot{
      .server_id = server_id, .stop = std::move(stop), .status = std::move(status), .thread = std::move(*thread)});
}

void handle_start_minecraft(RunnerState& runner, StartMinecraft request) {
  const std::string server_id = request.server_id;
  if (!free_job_slot(runner, server_id)) return;

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto status = std::make_shared<JobStatus>();
  // As for the other jobs, the server's parent-death signal follows the job thread.
  auto thread = supervisor::spawn_thread(
      supervisor::ThreadOptions{.name = std::string(kMinecraftLifecycleThread), .stack_size = kJobThreadStack},
      [job = MinecraftJob{.server_id = server_id,
                          .request = std::move(request),
                          .stop = stop,
                          .status = status,
                          .sink = runner.sink}]() mutable { minecraft_lifecycle_thread(std::move(job)); });
  if (!thread) {
    report_no_worker(runner, server_id);
    return;
  }
  runner.job.emplace(JobSlot{
      .server_id = server_id, .stop = std::move(stop), .status = std::move(status), .thread = std::move(*thread)});
}

void handle_start_tunnel(RunnerState& runner, StartTunnel request) {
  if (job_is_for(runner, request.server_id)) {
    const JobPhase phase = job_run_state(*runner.job->status);
    if (phase.tunnel_ready && !runner.tunnel) {
      start_gateway_tunnel(runner, std::move(request.server_id), std::move(request.bin_path),
                           std::move(request.conf_path));
      return;
    }
    if (phase.tunnel_ready && runner.tunnel->server_id == request.server_id) {
      // A repeated request for the tunnel that already runs: it stays as it is, and
      // nothing failed.
      return;
    }
    if (!phase.tunnel_ready && phase.state == run_state::starting && !runner.tunnel) {
      runner.pending_tunnel = PendingTunnel{.server_id = std::move(request.server_id),
                                            .bin_path = std::move(request.bin_path),
                                            .conf_path = std::move(request.conf_path)};
      return;
    }
  }
  runner.sink(protocol::event::TunnelFailed{
      .server_id = std::move(request.server_id),
      .message = "The server stopped before its connection to the Vantrel network could open",
  });
}

void handle_console(RunnerState& runner, Console request) {
  std::shared_ptr<JobStatus> status = job_is_for(runner, request.server_id) ? runner.job->status : nullptr;
  auto respond = [&](std::string text) {
    runner.sink(protocol::event::ConsoleResponse{
        .server_id = request.server_id, .req_id = request.req_id, .response = std::move(text)});
  };

  auto command = supervisor::check_console_command(request.command);
  if (!command) {
    switch (command.error()) {
      case supervisor::CommandRejection::empty: respond("Type a command to send."); break;
      case supervisor::CommandRejection::too_long: respond("That command is too long to send."); break;
      case supervisor::CommandRejection::forbidden:
        respond("A command must be one line of text, without line breaks or special characters.");
        break;
    }
    return;
  }
  if (!status) {
    respond("The server is not running.");
    return;
  }
  if (runner.console_senders.size() >= kMaxConsoleSenders) {
    respond("The server is still answering earlier console commands.");
    return;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto sender = start_console_sender(ConsoleSend{.command = std::move(*command),
                                                 .server_id = request.server_id,
                                                 .req_id = request.req_id,
                                                 .status = status,
                                                 .sink = runner.sink,
                                                 .answered = answered});
  if (!sender) {
    // Without a thread there is nobody to deliver it; the request still gets its answer.
    respond(std::string(supervisor::not_accepting_commands));
    return;
  }
  runner.console_senders.push_back(ConsoleSender{.thread = std::move(*sender),
                                                 .server_id = std::move(request.server_id),
                                                 .req_id = std::move(request.req_id),
                                                 .status = std::move(status),
                                                 .answered = std::move(answered)});
}

void handle_stop(RunnerState& runner, Stop request) {
  if (job_is_for(runner, request.server_id)) {
    // The job answers the stop with its end.
    if (raise_job_stop(*runner.job->status, *runner.job->stop)) return;
    // Over, its thread finishing: its last lines go out before this answer. The slot
    // keeps the job, which `status` goes on reporting.
    const supervisor::ThreadHandle<void>& thread = runner.job->thread;
    (void)supervisor::wait_for_wakeup(std::chrono::steady_clock::now() + kLongestJobFinish,
                                      [&thread] { return thread.is_finished(); });
  }
  runner.sink(protocol::event::ServerStopped{.server_id = std::move(request.server_id)});
}

void handle_status(RunnerState& runner) {
  protocol::event::Status status;
  if (runner.job) {
    std::lock_guard guard(runner.job->status->lock);
    status.servers.push_back(
        protocol::ServerStateEntry{.server_id = runner.job->server_id, .state = runner.job->status->state});
  }
  runner.sink(std::move(status));
}

}  // namespace

bool runner_handle_command(RunnerState& runner, protocol::Command command) {
  runner_tick(runner);
  return std::visit(
      [&runner](auto&& request) -> bool {
        using Request = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<Request, Hello>) {
          return handle_hello(runner, request);
        } else if constexpr (std::is_same_v<Request, Fetch> || std::is_same_v<Request, Start>) {
          handle_job_request(runner, std::move(request));
        } else if constexpr (std::is_same_v<Request, StartMinecraft>) {
          handle_start_minecraft(runner, std::move(request));
        } else if constexpr (std::is_same_v<Request, StartTunnel>) {
          handle_start_tunnel(runner, std::move(request));
        } else if constexpr (std::is_same_v<Request, Console>) {
          handle_console(runner, std::move(request));
        } else if constexpr (std::is_same_v<Request, Stop>) {
          handle_stop(runner, std::move(request));
        } else if constexpr (std::is_same_v<Request, Status>) {
          handle_status(runner);
        } else if constexpr (std::is_same_v<Request, Shutdown>) {
          return false;
        } else if constexpr (std::is_same_v<Request, ExtensionStatus>) {
          handle_extension_status(runner, std::move(request));
        } else if constexpr (std::is_same_v<Request, ExtensionForget>) {
          handle_extension_forget(runner, std::move(request));
        } else if constexpr (std::is_same_v<Request, PromptAnswer>) {
          handle_prompt_answer(runner, std::move(request));
        } else {
          static_assert(std::is_same_v<Request, Unknown>);
          supervisor::log_line("Ignoring a command this runner does not recognize.");
        }
        return true;
      },
      std::move(command));
}

}  // namespace vantrel::game::runner
