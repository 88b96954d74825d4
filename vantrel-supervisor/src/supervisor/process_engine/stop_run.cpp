#include "supervisor/process_engine/stop_run.hpp"

#include <thread>
#include <variant>

#include <fmt/format.h>

#include "supervisor/thread.hpp"
#include "supervisor/threads/saturating_time.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::supervisor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every production raiser of either flag rings, so this turn only bounds a missed ring;
// it is long enough that a server at rest costs its supervisor one wake-up a second.
constexpr milliseconds watch_interval{1000};
constexpr milliseconds wait_slice{50};

bool raised(const SharedFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

std::string_view without_trailing_full_stops(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// Sleeps `interval`, but not past `deadline`, and not past the server's exit: the
// monitor rings when it raises the finished flag.
void wait_for_exit_at_most(milliseconds interval, Clock::time_point deadline, const SharedFlag& finished) {
  const auto now = Clock::now();
  if (now >= deadline) return;
  const auto until = deadline - now < interval ? deadline : now + interval;
  (void)wait_for_wakeup(until, [&] { return raised(finished); });
}

class SupervisorHookContext final : public StopHookContext {
 public:
  SupervisorHookContext(Sender<std::string> host_lines, std::function<void()> line_sent, Clock::time_point asked_at,
                        SharedFlag finished, SharedFlag hook_done, Clock::time_point hook_start, std::uint64_t wait_ms)
      : host_lines_(std::move(host_lines)),
        line_sent_(std::move(line_sent)),
        asked_at_(asked_at),
        finished_(std::move(finished)),
        hook_done_(std::move(hook_done)),
        hook_start_(hook_start),
        wait_ms_(wait_ms) {}

  void report(std::string_view text) override {
    report_stop_progress(host_lines_, asked_at_, text);
    if (line_sent_) line_sent_();
  }

  [[nodiscard]] bool expired() const override {
    return raised(finished_) || raised(hook_done_) || Clock::now() >= deadline_after(hook_start_, wait_ms_);
  }

 private:
  Sender<std::string> host_lines_;
  const std::function<void()> line_sent_;
  const Clock::time_point asked_at_;
  const SharedFlag finished_;
  const SharedFlag hook_done_;
  const Clock::time_point hook_start_;
  const std::uint64_t wait_ms_;
};

// The server exited while the hook ran; the exit, and what the hook said after it, have
// been reported.
struct ServerExited {};
using HookResult = std::variant<StopHookOutcome, ServerExited>;

HookResult run_extension_hook(const StopStep& plan_step, const ExtensionStopStep& step, Clock::time_point asked_at,
                              const SharedFlag& finished, const Sender<std::string>& host_lines,
                              const std::function<void()>& line_sent,
                              const std::function<void(std::string_view)>& report) {
  const std::uint64_t wait_ms = plan_step.wait_ms;
  const auto hook_start = Clock::now();
  auto hook_done = make_shared_flag();
  if (!step.hook) return StopHookOutcome(std::unexpected(std::string("it could not be started")));

  auto outcome = make_bounded_channel<StopHookOutcome>(1);
  auto context = std::make_shared<SupervisorHookContext>(host_lines, line_sent, asked_at, finished, hook_done,
                                                         hook_start, wait_ms);
  auto thread = spawn_thread(ThreadOptions{"stop-hook"},
                             [hook = step.hook, context, sender = std::move(outcome.sender)]() mutable {
                               run_stop_hook_thread(*hook, *context, std::move(sender));
                             });
  if (!thread) return StopHookOutcome(std::unexpected(std::string("it could not be started")));
  // Never joined: the thread ends when the hook returns, which a well-behaved
  // hook does soon after `expired` turns true; a late outcome goes to a channel
  // nobody reads.
  thread->detach();

  const auto hook_deadline = deadline_after(hook_start, wait_ms);
  auto report_exit = [&] {
    report(fmt::format("the server exited during the {} step", stop_step_kind_name(plan_step)));
  };
  while (true) {
    auto received = outcome.receiver.receive_until(Clock::now() + wait_slice);
    if (received.status == ReceiveStatus::item) {
      // Only a failure gives way to the exit: a success is reported, and the exit after
      // it by the wait that follows.
      if (!*received.item && raised(finished)) {
        report_exit();
        return ServerExited{};
      }
      return std::move(*received.item);
    }
    if (received.status == ReceiveStatus::disconnected) {
      return StopHookOutcome(std::unexpected(std::string("it failed unexpectedly")));
    }
    if (raised(finished)) {
      report_exit();
      // The routine may still confirm what it did (a game's own API answering after its
      // server is gone): a success within its time is reported after the exit. A failure
      // now says nothing the exit has not.
      auto late = outcome.receiver.receive_until(hook_deadline);
      if (late.status == ReceiveStatus::item && *late.item) {
        report(fmt::format("{} asked the server to stop", step.label));
      }
      hook_done->store(true, std::memory_order_release);
      return ServerExited{};
    }
    if (Clock::now() >= hook_deadline) {
      hook_done->store(true, std::memory_order_release);
      return StopHookOutcome(
          std::unexpected(fmt::format("it had not finished after {:.1f} s", static_cast<double>(wait_ms) / 1000.0)));
    }
  }
}

}  // namespace

void report_stop_progress(Sender<std::string>& host_lines, std::chrono::steady_clock::time_point asked_at,
                          std::string_view text) {
  const auto now = Clock::now();
  const double seconds = now > asked_at ? std::chrono::duration<double>(now - asked_at).count() : 0.0;
  (void)host_lines.send(fmt::format("Stop: {} ({:.1f} s after the stop was asked for).", text, seconds));
}

void run_stop_hook_thread(StopHook& hook, StopHookContext& context, Sender<StopHookOutcome> outcome) {
  StopHookOutcome result;
  try {
    result = hook.run(context);
  } catch (...) {
    // An extension's failure must not take the supervisor down with it.
    result = std::unexpected(std::string("it failed unexpectedly"));
  }
  (void)outcome.send(std::move(result));
}

void supervise_process_tree(SharedFlag stop, SharedFlag finished, std::shared_ptr<ProcessControl> control,
                            StopPlan plan, StopConsoleSender console, Sender<std::string> host_lines,
                            std::function<void()> line_sent) {
  // Whoever raises either flag rings, so the interval is only the longest a missed ring
  // could cost.
  while (!raised(stop)) {
    if (raised(finished)) return;
    (void)wait_for_wakeup(Clock::now() + watch_interval, [&] { return raised(stop) || raised(finished); });
  }

  const auto asked_at = Clock::now();
  auto report = [&](std::string_view text) {
    report_stop_progress(host_lines, asked_at, text);
    if (line_sent) line_sent();
  };

  for (std::size_t i = 0; i < plan.size(); ++i) {
    const StopStep& step = plan[i];
    if (raised(finished)) {
      if (i > 0) report(fmt::format("the server exited during the {} step", stop_step_kind_name(plan[i - 1])));
      return;
    }
    if (i > 0) report(fmt::format("the server had not exited, so moving on to the {} step", stop_step_kind_name(step)));

    const auto step_start = Clock::now();
    bool wait_from_step_start = false;
    if (const auto* command = std::get_if<ConsoleStopStep>(&step.kind)) {
      if (console) console(command->command);
    } else if (const auto* extension = std::get_if<ExtensionStopStep>(&step.kind)) {
      wait_from_step_start = true;  // the hook's running time counts against the wait
      HookResult result = run_extension_hook(step, *extension, asked_at, finished, host_lines, line_sent, report);
      const auto* outcome = std::get_if<StopHookOutcome>(&result);
      if (outcome == nullptr) return;  // the exit has been reported
      if (*outcome) {
        report(fmt::format("{} asked the server to stop", extension->label));
      } else {
        report(fmt::format("{} could not ask the server to stop: {}", extension->label,
                           without_trailing_full_stops(outcome->error())));
      }
    } else if (std::holds_alternative<InterruptStopStep>(step.kind)) {
      auto sent = signal_process_tree(*control, SignalKind::interrupt);
      if (sent) {
        report("an interrupt asked the server to stop");
      } else {
        report(fmt::format("could not interrupt the server: {}", without_trailing_full_stops(sent.error())));
      }
    } else if (std::holds_alternative<TerminateStopStep>(step.kind)) {
      (void)signal_process_tree(*control, SignalKind::terminate);
    } else {
      (void)signal_process_tree(*control, SignalKind::kill);
    }

    // A wait too long for the clock lasts until the server exits.
    const auto deadline = deadline_after(wait_from_step_start ? step_start : Clock::now(), step.wait_ms);
    while (Clock::now() < deadline) {
      if (raised(finished)) {
        report(fmt::format("the server exited during the {} step", stop_step_kind_name(step)));
        return;
      }
      wait_for_exit_at_most(wait_slice, deadline, finished);
    }
  }
  if (!plan.empty()) report(fmt::format("the server exited during the {} step", stop_step_kind_name(plan.back())));
}

}  // namespace vantrel::supervisor
