// The list of feature names by which the desktop application learns what this build can
// do: sent in `ready` and printed by `--features`.
#pragma once

#include <string>
#include <vector>

namespace vantrel::game::protocol {

// The names in their fixed order: what this build can do, and "extension:" with each
// built-in game extension in the order of the extension registry (its specs, which the
// registry's objects follow). The list depends on nothing at run time.
[[nodiscard]] std::vector<std::string> feature_names();

}  // namespace vantrel::game::protocol
