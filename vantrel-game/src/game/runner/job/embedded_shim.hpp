// The preload shim library's exact bytes, built into the program from the shim's own
// build output; the runner writes them out for game servers under a translation layer.
#pragma once

#include <span>

namespace vantrel::game::runner {

[[nodiscard]] std::span<const unsigned char> embedded_shim_library();

}  // namespace vantrel::game::runner
