// Progress of a `restic backup --json` run, read from its status lines as they arrive.
#pragma once

#include <cstdint>
#include <functional>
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

}  // namespace vantrel::supervisor::restic
