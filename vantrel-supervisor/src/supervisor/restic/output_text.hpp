// Reading why a restic run failed from what it printed.
#pragma once

#include <string>
#include <string_view>

#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

// One stream's text as a person reads it: each of restic's JSON error lines (restic 0.18
// reports its errors so under --json) replaced by the error's message, its other JSON lines
// (status, summary) left out, every other line kept, terminal escape sequences taken out,
// white space trimmed at both ends.
[[nodiscard]] std::string restic_stream_text(std::string_view stream);

// `restic_stream_text` of the error stream; of the output stream when the error stream
// holds nothing else; when neither does, that a signal ended restic before it said why,
// or empty for a restic that exited.
[[nodiscard]] std::string restic_error_text(const ResticOutput& output);

// Why a run that did not succeed ended, as a person reads it and the service is told: the
// signal that ended restic when one did, for what it printed before is not why it stopped;
// otherwise `restic_error_text`, held to about `restic_reason_limit` bytes by its last lines,
// where restic says why it failed (what it met on the way comes before). Empty when restic
// said nothing.
[[nodiscard]] std::string restic_failure_text(const ResticOutput& output);
inline constexpr std::size_t restic_reason_limit = 1000;

// The first line of a tool's text that holds more than white space, trimmed: what a
// person is shown of it (the whole goes to the log). Empty when there is none.
[[nodiscard]] std::string_view restic_first_line(std::string_view text);

// True when the text says "unauthorized" in any letter case, or one of its runs of ASCII
// digits is exactly 401: the backup service has not activated the credentials yet.
[[nodiscard]] bool restic_output_unauthorized(std::string_view text);

}  // namespace vantrel::supervisor::restic
