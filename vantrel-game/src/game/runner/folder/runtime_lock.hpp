// The game's runtime lock: one job at a time, in this runner or another, works in a
// game's runtime folder. The lock file lies in the runtime root.
#pragma once

#include <expected>
#include <filesystem>

#include "core/descriptor/game_descriptor.hpp"
#include "game/runner/runner_error.hpp"
#include "supervisor/executor/runtime_lock.hpp"

namespace vantrel::game::runner {

// Takes ".vantrel-runtime-<id>.lock" in the (canonical) runtime root without waiting; the
// runtime is the caller's while the returned lock lives. A second holder is refused as
// busy with the lock's own message ("This runtime is in use."); a lock path that the
// game-file rules refuse is refused as they say.
[[nodiscard]] std::expected<supervisor::RuntimeLock, RunnerError> lock_game_runtime(
    const std::filesystem::path& runtime_root, const core::descriptor::GameDescriptor& descriptor);

}  // namespace vantrel::game::runner
