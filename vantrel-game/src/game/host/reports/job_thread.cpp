#include "game/host/reports/job_thread.hpp"

#include "supervisor/log.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::host_reports {

bool start_job_thread(std::string_view what, std::move_only_function<void()> body) {
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{}, std::move(body));
  if (!thread) {
    supervisor::log("The host could not start {}: {}", what, thread.error());
    return false;
  }
  thread->detach();
  return true;
}

}  // namespace vantrel::game::host_reports
