#include "game/host/reports/job_thread.hpp"

#include <fmt/format.h>

#include "supervisor/panic.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::host_reports {

void start_job_thread(std::move_only_function<void()> body) {
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{}, std::move(body));
  if (!thread) supervisor::panic(fmt::format("failed to spawn thread: {}", thread.error()));
  thread->detach();
}

}  // namespace vantrel::game::host_reports
