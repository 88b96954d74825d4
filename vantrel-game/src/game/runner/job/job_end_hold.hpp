// A hold at the very end of a job's thread, after its last report, for the tests of what
// the worker does with a request that comes while a job is over but its thread has not
// finished yet: a moment too short to hit on purpose otherwise.
#pragma once

namespace vantrel::game::runner {

// The variable that names the hold file; unset (as everywhere but in those tests), the
// hold does nothing.
inline constexpr const char* kJobEndHoldVariable = "VANTREL_JOB_END_HOLD";

// While the file the variable names exists, waits, for at most a minute.
void hold_job_end();

}  // namespace vantrel::game::runner
