// Whether this computer has what a game's server needs, as the hosting plan judged it,
// turned into the refusal a fetch reports.
#pragma once

#include <expected>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/hosting.hpp"
#include "core/engine/machine_facts.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// Refused as requires_unmet with the plan's blocker sentences, in order and joined by
// spaces; or, for a hostable plan, when the game needs memory and the memory could not be
// measured, or needs disk space, the free space could not be measured and nothing of the
// server is here yet.
[[nodiscard]] std::expected<void, RunnerError> check_hosting_plan(const core::engine::HostingPlan& plan,
                                                                  const core::descriptor::GameDescriptor& descriptor,
                                                                  const core::MachineFacts& machine);

}  // namespace vantrel::game::runner
