// Starting one of the host's unnamed, detached job threads. A thread the system will not
// create is a fatal internal error of the caller.
#pragma once

#include <functional>

namespace vantrel::game::host_reports {

// Nobody joins the thread: its body ends on its own (each job's own rules bound it).
void start_job_thread(std::move_only_function<void()> body);

}  // namespace vantrel::game::host_reports
