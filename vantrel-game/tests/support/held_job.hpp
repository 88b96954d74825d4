// A stand-in job for tests of the runner's command handling: a job slot whose thread
// does nothing but wait until the test lets it end.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "game/runner/runner_state.hpp"

namespace vantrel::game::testing {

// Puts a job of `server_id` in run state `state` into the runner; its thread ends once
// `may_end` is set. False when the thread cannot be started.
[[nodiscard]] bool give_held_job(runner::RunnerState& runner, const std::string& server_id, std::string_view state,
                                 std::shared_ptr<std::atomic<bool>> may_end);

}  // namespace vantrel::game::testing
