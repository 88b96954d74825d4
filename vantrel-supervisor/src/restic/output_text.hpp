// Reading why a restic run failed from what it printed.
#pragma once

#include <string>
#include <string_view>

#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

// The error stream without white space at either end; the output stream the same way when
// the error stream holds nothing else; empty when neither does.
[[nodiscard]] std::string restic_error_text(const ResticOutput& output);

// True when the text says "unauthorized" in any letter case, or one of its runs of ASCII
// digits is exactly 401: the backup service has not activated the credentials yet.
[[nodiscard]] bool restic_output_unauthorized(std::string_view text);

}  // namespace vantrel::supervisor::restic
