// The list of feature names by which the desktop application learns what this build can
// do: sent in `ready` and printed by `--features`.
#pragma once

#include <string>
#include <vector>

namespace vantrel::game::protocol {

// The names in their fixed order. The list depends on nothing at run time but the set
// of built-in game extensions.
[[nodiscard]] std::vector<std::string> feature_names();

}  // namespace vantrel::game::protocol
