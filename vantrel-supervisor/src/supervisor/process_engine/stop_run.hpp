// The supervisor thread of a running server: it watches the stop flag and the
// finished flag and, on a stop request, carries out the stop plan step by step,
// reporting its progress as "Stop: ..." lines that the process monitor adds to
// the server's console.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "supervisor/job/process.hpp"
#include "supervisor/process_engine/stop_plan.hpp"
#include "supervisor/threads/channel.hpp"

namespace vantrel::supervisor {

// A flag that one thread raises and others read.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] inline SharedFlag make_shared_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Sends one command through the run's console route; it never tells how that
// went.
using StopConsoleSender = std::function<void(std::string_view command)>;

// Sends "Stop: {text} ({seconds:.1} s after the stop was asked for)." on the
// host-line channel, timed from `asked_at`; a closed channel is ignored.
void report_stop_progress(Sender<std::string>& host_lines, std::chrono::steady_clock::time_point asked_at,
                          std::string_view text);

// The supervisor thread's body. Returns once the server has finished without a
// stop request, or once the stop plan has run as far as it needed to. `line_sent`, when
// given, runs after every line sent on `host_lines` (also by a stop hook), so that their
// reader can sleep until there is one. Whoever raises `stop` or `finished` rings the
// wake-up bell; the watching turn is only what a missed ring could cost.
void supervise_process_tree(SharedFlag stop, SharedFlag finished, std::shared_ptr<ProcessControl> control,
                            StopPlan plan, StopConsoleSender console, Sender<std::string> host_lines,
                            std::function<void()> line_sent = {});

using StopHookOutcome = std::expected<void, std::string>;

// The `stop-hook` thread's body: runs the hook and sends its outcome (an
// exception the hook throws becomes "it failed unexpectedly").
void run_stop_hook_thread(StopHook& hook, StopHookContext& context, Sender<StopHookOutcome> outcome);

}  // namespace vantrel::supervisor
