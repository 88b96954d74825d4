#include "supervisor/process_engine/stop_plan.hpp"

#include "supervisor/process_engine/console/choice.hpp"

namespace vantrel::supervisor {
namespace {

constexpr std::uint64_t default_first_wait_ms = 30000;
constexpr std::uint64_t terminate_wait_ms = 8000;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string_view stop_step_kind_name(const StopStep& step) {
  return std::visit(Overloaded{
                        [](const ConsoleStopStep&) { return std::string_view("console"); },
                        [](const ExtensionStopStep&) { return std::string_view("extension"); },
                        [](const InterruptStopStep&) { return std::string_view("interrupt"); },
                        [](const TerminateStopStep&) { return std::string_view("terminate"); },
                        [](const KillStopStep&) { return std::string_view("kill"); },
                    },
                    step.kind);
}

StopPlan default_stop_plan(bool console_first) {
  StopPlan plan;
  if (console_first) plan.push_back({ConsoleStopStep{"stop"}, default_first_wait_ms});
  plan.push_back({TerminateStopStep{}, terminate_wait_ms});
  plan.push_back({KillStopStep{}, 0});
  return plan;
}

StopPlan build_stop_plan(const core::descriptor::GameDescriptor& descriptor,
                         const ExtensionCanStop& extension_can_stop) {
  using core::descriptor::StopVia;
  const auto& stop = descriptor.stop;
  const std::uint64_t first_wait = stop.grace_ms == 0 ? default_first_wait_ms : stop.grace_ms;

  StopPlan plan;
  switch (stop.via) {
    case StopVia::interrupt: plan.push_back({InterruptStopStep{}, first_wait}); break;
    case StopVia::extension:
      if (descriptor.extension && extension_can_stop && extension_can_stop(descriptor.extension->name)) {
        plan.push_back({ExtensionStopStep{}, first_wait});
      }
      break;
    case StopVia::console:
      if (stop.command && !stop.command->empty()) {
        auto console = rcon_console_settings(descriptor);
        if (console && !std::holds_alternative<ConsoleChoiceNone>(*console)) {
          plan.push_back({ConsoleStopStep{*stop.command}, first_wait});
        }
      }
      break;
  }
  plan.push_back({TerminateStopStep{}, terminate_wait_ms});
  plan.push_back({KillStopStep{}, 0});
  return plan;
}

}  // namespace vantrel::supervisor
