// Opening a link or path with the desktop's `xdg-open` program.
#pragma once

#include <string_view>

#include "game/client/open_outcome.hpp"

namespace vantrel::game::client {

// Runs `xdg-open <target>` (found on PATH, MM_NOTTTY=1, no terminal streams) and maps how
// it ended. One still running after five seconds has handed the target on: it is left
// running, unwaited.
[[nodiscard]] OpenOutcome open_with_xdg_open(std::string_view target);

}  // namespace vantrel::game::client
