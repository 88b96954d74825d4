// Starting one of the host's unnamed, detached job threads. A thread the system will not
// make ends only the work it was for: the starter logs the system's reason, and its
// caller ends that work as if it had failed at once.
#pragma once

#include <functional>
#include <string_view>

namespace vantrel::game::host_reports {

// What whoever asked for such work is told when its thread could not be made.
inline constexpr std::string_view kWorkNotStarted =
    "The host could not start this work right now. Try again in a moment.";

// Nobody joins the thread: its body ends on its own (each job's own rules bound it).
// False when the system made no thread: `body` is then dropped unrun, and the log names
// `what` ("the device link", "s1's backup") with the system's reason.
[[nodiscard]] bool start_job_thread(std::string_view what, std::move_only_function<void()> body);

}  // namespace vantrel::game::host_reports
