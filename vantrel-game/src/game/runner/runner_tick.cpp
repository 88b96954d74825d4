#include "game/runner/runner_tick.hpp"

#include <utility>

#include "game/runner/network/tunnel.hpp"
#include "supervisor/job/process.hpp"

namespace vantrel::game::runner {

JobPhase job_run_state(JobStatus& status) {
  std::lock_guard guard(status.lock);
  return JobPhase{
      .state = status.state,
      .tunnel_ready = status.state == run_state::running ||
                      (status.state == run_state::starting && status.console_input != nullptr),
  };
}

bool runner_tick_has_work(const RunnerState& runner) {
  return !runner.console_senders.empty() || runner.tunnel || runner.pending_tunnel || runner.handshake_failed;
}

void runner_tick(RunnerState& runner) {
  // Finished senders are let go without a join; the rest keep their order.
  std::erase_if(runner.console_senders, [](ConsoleSender& sender) {
    if (!sender.thread.is_finished()) return false;
    sender.thread.detach();
    return true;
  });

  if (!runner.job || runner.job->thread.is_finished()) {
    stop_gateway_tunnel(runner);
    runner.pending_tunnel.reset();
  }

  if (runner.job) {
    const JobPhase phase = job_run_state(*runner.job->status);
    if (runner.pending_tunnel && runner.pending_tunnel->server_id != runner.job->server_id) {
      runner.pending_tunnel.reset();
    } else if (runner.pending_tunnel && phase.tunnel_ready && !runner.tunnel) {
      PendingTunnel pending = std::move(*runner.pending_tunnel);
      runner.pending_tunnel.reset();
      start_gateway_tunnel(runner, std::move(pending.server_id), std::move(pending.bin_path),
                           std::move(pending.conf_path));
    }
  }

  if (runner.handshake_failed && runner.handshake_failed->load() && runner.tunnel) {
    std::string server_id = runner.tunnel->server_id;
    stop_gateway_tunnel(runner);
    runner.sink(protocol::event::TunnelHandshakeFailed{.server_id = std::move(server_id)});
  }

  if (runner.tunnel) {
    auto exited = supervisor::try_wait_process(runner.tunnel->process);
    if (exited && *exited) {
      runner.sink(protocol::event::TunnelFailed{
          .server_id = runner.tunnel->server_id,
          .message = "The connection to the gateway stopped.",
      });
      // Dropping its job kills whatever still carries the tunnel's marker.
      runner.tunnel.reset();
    }
  }
}

}  // namespace vantrel::game::runner
