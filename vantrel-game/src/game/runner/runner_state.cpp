#include "game/runner/runner_state.hpp"

#include <unistd.h>

#include <utility>

#include "core/version.hpp"
#include "game/protocol/command.hpp"
#include "game/protocol/features.hpp"
#include "supervisor/fetcher/build_id.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::runner {

RunnerState::RunnerState(protocol::EventSink sink, std::string build_id)
    : sink(std::move(sink)),
      build_id(std::move(build_id)),
      network_watch(std::make_shared<NetworkWatch>()),
      port_ranges(std::make_shared<PortRanges>()),
      open_prompt(std::make_shared<PromptSlot>()) {}

RunnerState::~RunnerState() {
  // The job and the console senders are not waited for here; they finish on their own
  // and report through their copies of the sink.
  if (job) job->thread.detach();
  job.reset();
  tunnel.reset();
  pending_tunnel.reset();
  handshake_failed.reset();
  for (auto& sender : console_senders) sender.thread.detach();
  console_senders.clear();
}

std::expected<RunnerState, std::string> new_runner_state(protocol::EventSink sink) {
  auto build = supervisor::running_build_id();
  if (!build) {
    if (build.error().kind == supervisor::BuildIdError::Kind::program_unknown) {
      return std::unexpected(std::string("The runner cannot identify its build."));
    }
    return std::unexpected(std::move(build.error().message));
  }
  return RunnerState(std::move(sink), std::move(*build));
}

void emit_error_event(const protocol::EventSink& sink, std::optional<std::string_view> server_id,
                      std::optional<std::string> req_id, RunnerError error) {
  sink(protocol::event::Error{
      .server_id = server_id ? std::optional<std::string>(*server_id) : std::nullopt,
      .code = std::string(code_text(error.code)),
      .message = std::move(error.message),
      .req_id = std::move(req_id),
  });
}

void emit_ready(const RunnerState& runner) {
  runner.sink(protocol::event::Ready{
      .protocol = protocol::kProtocolVersion,
      .version = std::string(core::kVersion),
      .features = protocol::feature_names(),
      .build = runner.build_id,
  });
}

bool job_has_ended(JobStatus& status) {
  std::lock_guard guard(status.lock);
  return status.state == run_state::stopped || status.state == run_state::crashed;
}

bool raise_job_stop(JobStatus& status, std::atomic<bool>& stop) {
  {
    std::lock_guard guard(status.lock);
    if (status.state == run_state::stopped || status.state == run_state::crashed) return false;
    status.state = std::string(run_state::stopping);
    stop.store(true);
  }
  supervisor::ring_wakeup();
  return true;
}

bool settle_job_end(JobStatus& status, const std::atomic<bool>& stop, std::string_view otherwise) {
  std::lock_guard guard(status.lock);
  const bool stopped = stop.load();
  status.state = std::string(stopped ? run_state::stopped : otherwise);
  return stopped;
}

protocol::EventSink supervise_event_sink() { return protocol::line_event_sink(STDOUT_FILENO); }

}  // namespace vantrel::game::runner
