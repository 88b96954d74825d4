// The host's limit of open files. A desktop session starts programs with a soft limit of
// 1,024, which the host's clients, workers and device peers together could use up; the
// host raises it to the hard limit at start, as daemons do.
#pragma once

namespace vantrel::game::host {

// Raises this process's soft limit of open files to its hard limit; a failure leaves the
// limit as it was.
void raise_open_file_limit();

}  // namespace vantrel::game::host
