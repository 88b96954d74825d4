#include "game/runner/supervise_worker.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "game/runner/command_dispatch.hpp"
#include "game/runner/console_senders.hpp"
#include "game/runner/network/tunnel.hpp"
#include "game/runner/request_reader.hpp"
#include "game/runner/runner_tick.hpp"
#include "supervisor/signals/shutdown.hpp"
#include "supervisor/threads/channel.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::runner {
namespace {

// The longest the loop waits for a request before it runs the tick.
constexpr auto kLoopTurn = std::chrono::milliseconds(250);

}  // namespace

void runner_shutdown(RunnerState& runner) {
  if (runner.job) {
    JobSlot job = std::move(*runner.job);
    runner.job.reset();
    supervisor::raise_and_ring(*job.stop);
    // The job stops its server when it sees the flag and reports its own end.
    (void)job.thread.join();
  }
  stop_gateway_tunnel(runner);
  std::vector<ConsoleSender> senders = std::move(runner.console_senders);
  runner.console_senders.clear();
  finish_console_senders(std::move(senders), runner.sink);
  runner.sink(protocol::event::ShutdownComplete{});
}

std::expected<void, std::string> supervise_main() {
  protocol::EventSink sink = supervise_event_sink();
  auto created = new_runner_state(sink);
  if (!created) return std::unexpected(std::move(created.error()));
  RunnerState runner = std::move(*created);

  // Bounded: requests the loop has not taken yet wait in the input pipe, not here.
  auto channel = make_request_channel();
  const supervisor::Waker<protocol::Command> wake_loop = channel.receiver.waker();

  // Before any other thread starts: the handler's signals stay blocked in every thread
  // made after it, so only its own thread ever takes them.
  auto shutdown_requested = std::make_shared<std::atomic<bool>>(false);
  auto installed = supervisor::install_shutdown_handler([shutdown_requested, wake_loop](int) {
    shutdown_requested->store(true);
    wake_loop.wake();
  });
  if (!installed) return std::unexpected(std::string("The runner could not install its shutdown handler."));

  auto reader = start_request_reader(std::move(channel.sender), sink);
  if (!reader) return std::unexpected(std::string("The runner could not start reading its requests."));
  emit_ready(runner);

  for (;;) {
    if (shutdown_requested->load()) break;
    // With nothing for the tick to do, only a request or the shutdown can change that;
    // both end the wait, so an idle worker sleeps until then.
    const auto until = runner_tick_has_work(runner) ? std::chrono::steady_clock::now() + kLoopTurn
                                                    : std::chrono::steady_clock::time_point::max();
    auto received = channel.receiver.receive_until(until);
    if (received.status == supervisor::ReceiveStatus::item) {
      if (!runner_handle_command(runner, std::move(*received.item))) break;
    } else if (received.status == supervisor::ReceiveStatus::empty) {
      runner_tick(runner);
    } else {
      break;  // the reader has ended
    }
  }
  // The reader may still be blocked on standard input; it is not waited for.
  runner_shutdown(runner);
  return {};
}

}  // namespace vantrel::game::runner
