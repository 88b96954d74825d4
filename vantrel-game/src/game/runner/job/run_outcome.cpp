#include "game/runner/job/run_outcome.hpp"

#include <mutex>
#include <utility>

#include "game/runner/console_lines.hpp"

namespace vantrel::game::runner {

std::optional<RunnerError> choose_run_error(std::optional<RunnerError> stored,
                                            std::optional<RunnerError> extension_error, bool ready_timed_out) {
  if (stored) return stored;
  if (extension_error) return extension_error;
  if (ready_timed_out) return RunnerError{RunnerErrorCode::ready_timeout, std::string(kReadyTimedOut)};
  return std::nullopt;
}

RunEnd decide_run_end(const RunFacts& facts) {
  // An error the watcher or the run stored always comes with `network_failed`, so these
  // three cover every reported failure.
  const bool reported = facts.ready_timed_out || facts.network_failed || facts.extension_failed;
  RunEnd end;
  if (facts.stop_requested) {
    end.clean = !reported;
  } else {
    end.clean = !reported && facts.started && !facts.monitor_outcome;
  }
  if (end.clean) return end;
  if (!reported) end.start_failure = facts.start_failure;
  end.exited_before_ready = !reported && !facts.ready_signal && !end.start_failure;
  if (!reported) {
    end.code = parse_exit_code_text(facts.monitor_outcome ? std::optional<std::string_view>(*facts.monitor_outcome)
                                                          : std::nullopt);
  }
  return end;
}

void report_run_end(const protocol::EventSink& sink, std::string_view server_id, JobStatus& status, const RunEnd& end,
                    std::vector<std::string> tail) {
  if (end.clean) {
    {
      std::lock_guard guard(status.lock);
      status.state = run_state::stopped;
    }
    sink(protocol::event::ServerStopped{.server_id = std::string(server_id)});
    return;
  }
  {
    std::lock_guard guard(status.lock);
    status.state = run_state::crashed;
  }
  if (end.start_failure) {
    emit_error_event(sink, server_id, std::nullopt, RunnerError{RunnerErrorCode::spawn_failed, *end.start_failure});
  } else if (end.exited_before_ready) {
    emit_error_event(sink, server_id, std::nullopt,
                     RunnerError{RunnerErrorCode::spawn_failed, std::string(kExitedBeforeReady)});
  }
  sink(protocol::event::ServerCrashed{
      .server_id = std::string(server_id),
      .code = end.code,
      .tail = std::move(tail),
  });
}

}  // namespace vantrel::game::runner
