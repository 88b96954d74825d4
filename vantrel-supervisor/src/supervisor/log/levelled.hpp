// A levelled logging facility for components whose lines are diagnostics of their own
// rather than the host's stamped standard-error lines: each record has a level and a
// target, and goes to the one receiver installed for the process. Nothing installs a
// receiver or raises the maximum level in the program itself, so these records are
// dropped before they are even formatted; tests install a receiver to read them.
#pragma once

#include <functional>
#include <string_view>

namespace vantrel::supervisor {

enum class LogLevel : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

using LogReceiver = std::function<void(LogLevel level, std::string_view target, std::string_view text)>;

// Replaces the receiver (an empty one drops every record).
void set_log_receiver(LogReceiver receiver);

// Records above `level` are dropped without being formatted. `off` at start.
void set_max_log_level(LogLevel level);

// Whether a record of `level` would reach the receiver.
[[nodiscard]] bool log_enabled(LogLevel level);

// Hands the record to the receiver when the level admits it.
void emit_log_record(LogLevel level, std::string_view target, std::string_view text);

}  // namespace vantrel::supervisor
