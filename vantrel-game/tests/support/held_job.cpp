#include "support/held_job.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "supervisor/thread.hpp"

namespace vantrel::game::testing {

bool give_held_job(runner::RunnerState& runner, const std::string& server_id, std::string_view state,
                   std::shared_ptr<std::atomic<bool>> may_end) {
  auto status = std::make_shared<runner::JobStatus>();
  status->state = std::string(state);
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{}, [may_end = std::move(may_end)] {
    while (!may_end->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  if (!thread) return false;
  runner.job.emplace(runner::JobSlot{.server_id = server_id,
                                     .stop = std::make_shared<std::atomic<bool>>(false),
                                     .status = std::move(status),
                                     .thread = std::move(*thread)});
  return true;
}

}  // namespace vantrel::game::testing
