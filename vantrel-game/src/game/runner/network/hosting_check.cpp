#include "game/runner/network/hosting_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vantrel::game::runner {

std::expected<void, RunnerError> check_hosting_plan(const core::engine::HostingPlan& plan,
                                                    const core::descriptor::GameDescriptor& descriptor,
                                                    const core::MachineFacts& machine) {
  if (!plan.hostable) {
    return std::unexpected(
        RunnerError{RunnerErrorCode::requires_unmet, fmt::format("{}", fmt::join(plan.blockers, " "))});
  }
  // A requirement that could not be compared was not met either.
  bool memory_unknown = descriptor.requires_.ram_mb > 0 && machine.memory_mb == 0;
  bool disk_unknown = descriptor.requires_.disk_mb > 0 && machine.free_disk_mb == 0 && !plan.server_present;
  if (memory_unknown || disk_unknown) {
    return std::unexpected(
        RunnerError{RunnerErrorCode::requires_unmet,
                    "This computer's available resources could not be checked. Check disk access and try again."});
  }
  return {};
}

}  // namespace vantrel::game::runner
