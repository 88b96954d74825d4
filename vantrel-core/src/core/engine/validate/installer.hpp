// The rules for a server that installs itself: its installer's addresses, commands, markers,
// the files it produces, keeps and discards and the ones it is seeded with; and the two of
// them the fetcher shares: the fetcher's own runtime files, and what an installer's result
// keeps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/bootstrap.hpp"

namespace vantrel::core::engine {

// Whether the first part of the path names one of the fetcher's bookkeeping files at
// the top of a runtime folder (compared after full lower-casing).
[[nodiscard]] bool is_own_runtime_file(std::string_view path);

// `keep` when it is not empty, else the distinct top-level names of `produces` in
// order.
[[nodiscard]] std::vector<std::string> installer_keep_list(const descriptor::Bootstrap& bootstrap);

}  // namespace vantrel::core::engine
