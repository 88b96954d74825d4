// Progress of a `restic backup --json` run, read from its status lines as they arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

struct ResticProgress {
  double fraction = 0.0;  // share done, 0 to 1
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

using ResticProgressCallback = std::function<void(const ResticProgress&)>;

// The line callback for a backup run with --json. A line that does not begin with "{"
// goes to `on_plain_line` unchanged; a "status" object becomes a ResticProgress for
// `on_progress`; every other JSON line (the summary among them, which is read from the
// captured output afterwards) and every line that begins with "{" but does not read is
// dropped.
[[nodiscard]] ResticLineCallback parse_restic_progress(ResticProgressCallback on_progress,
                                                       ResticLineCallback on_plain_line);

// Tells, line by line, whether restic's own work has moved on: a status line of a backup
// with --json that differs from the one before in more than the time it has run (more
// files or bytes done, other files read), or any other line of its own. Not its lines about
// a request it tries again, or about one that went through after them: those are the
// repository's doing.
class ResticOwnWork {
 public:
  [[nodiscard]] bool moved(std::string_view line);

 private:
  std::string last_status_;  // the last status line, without its times
};

}  // namespace vantrel::supervisor::restic
