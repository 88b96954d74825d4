#include "game/runner/folder/runtime_lock.hpp"

#include <fmt/format.h>

#include "game/runner/job/pre_start_checks.hpp"

namespace vantrel::game::runner {

std::expected<supervisor::RuntimeLock, RunnerError> lock_game_runtime(
    const std::filesystem::path& runtime_root, const core::descriptor::GameDescriptor& descriptor) {
  auto path = check_game_file_path(runtime_root, fmt::format(".vantrel-runtime-{}.lock", descriptor.id));
  if (!path) return std::unexpected(std::move(path.error()));
  auto lock = supervisor::lock_runtime(*path);
  if (!lock) return std::unexpected(RunnerError{RunnerErrorCode::busy, std::move(lock.error())});
  return std::move(*lock);
}

}  // namespace vantrel::game::runner
