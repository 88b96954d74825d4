// Opening a link or path through the freedesktop desktop portal on the D-Bus session bus
// (the way out of a sandbox or container): one method call per attempt, a local path
// passed as an open file descriptor, never as text.
#pragma once

#include <string_view>

#include "game/client/open_outcome.hpp"

namespace vantrel::game::client {

// A scheme of two or more characters (letters, digits, "+", "-", ".") before the first
// colon; "C:\games" and "/srv/a:b" are paths.
[[nodiscard]] bool is_link_target(std::string_view target);

// OpenURI for a link; OpenDirectory or OpenFile with the target opened read-only. Waits
// for the reply without a time limit.
[[nodiscard]] OpenOutcome open_with_desktop_portal(std::string_view target);

}  // namespace vantrel::game::client
