// How a running game server is stopped: an ordered plan of steps, politest
// first, each an action followed by a wait for the server to exit. The default
// plan, the Minecraft plan and the plan a game's descriptor asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"

namespace vantrel::supervisor {

// What the supervisor lends a running extension stop routine.
class StopHookContext {
 public:
  virtual ~StopHookContext() = default;
  // Adds a progress line to the server's console, worded as the supervisor's
  // own.
  virtual void report(std::string_view text) = 0;
  // True once the supervisor has given up on the routine, the server has
  // exited, or the step's wait has passed since the routine was started. The
  // routine should poll it and return soon after it turns true.
  [[nodiscard]] virtual bool expired() const = 0;
};

// A game extension's own stop routine. Runs on a thread of its own; it returns
// nothing on success or the reason it could not ask the server to stop.
class StopHook {
 public:
  virtual ~StopHook() = default;
  [[nodiscard]] virtual std::expected<void, std::string> run(StopHookContext& context) = 0;
};

// Sends the command through the run's console route.
struct ConsoleStopStep {
  std::string command;
};
// Runs the extension's stop routine on a `stop-hook` thread. `label` reads
// "the {name} extension"; both members are filled by the server runner.
struct ExtensionStopStep {
  std::string label;
  std::shared_ptr<StopHook> hook;
};
// SIGINT to the server's process group.
struct InterruptStopStep {};
// SIGTERM to the server's process group.
struct TerminateStopStep {};
// SIGKILL to the whole owned tree.
struct KillStopStep {};

using StopAction = std::variant<ConsoleStopStep, ExtensionStopStep, InterruptStopStep, TerminateStopStep, KillStopStep>;

struct StopStep {
  StopAction kind;
  // How long to wait for the server to exit after the action, before the next
  // step.
  std::uint64_t wait_ms = 0;
};

using StopPlan = std::vector<StopStep>;

// The step's kind as progress lines name it: "console", "extension",
// "interrupt", "terminate" or "kill".
[[nodiscard]] std::string_view stop_step_kind_name(const StopStep& step);

// (console "stop", 30 s) when asked for, then (terminate, 8 s), then (kill, 0).
[[nodiscard]] StopPlan default_stop_plan(bool console_first);

// Whether the game extension of this name exists and can stop a server.
using ExtensionCanStop = std::function<bool(std::string_view extension_name)>;

// The plan a descriptor asks for: its `stop.via` step (waiting `graceMs`, or 30
// s), then (terminate, 8 s) and (kill, 0). An extension step comes back without
// label or hook.
[[nodiscard]] StopPlan build_stop_plan(const core::descriptor::GameDescriptor& descriptor,
                                       const ExtensionCanStop& extension_can_stop);

}  // namespace vantrel::supervisor
