#include "game/runner/job/run_flags.hpp"

#include <utility>

namespace vantrel::game::runner {

void store_run_error(RunErrorSlot& slot, RunnerError error) {
  std::lock_guard lock(slot.lock);
  slot.error = std::move(error);
}

}  // namespace vantrel::game::runner
