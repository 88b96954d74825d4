// The console-break builder slot: a process-wide place for the function that builds the
// command line which interrupts a game server's console (the program itself in its
// "__console-break" mode). Process entry fills it once, before any other thread exists.
// On Linux nothing reads it: a server here is interrupted with a signal.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "supervisor/children/command.hpp"

namespace vantrel::supervisor {

// Given the process id of the server to interrupt, the command to run, or why none can
// be built.
using ConsoleBreakBuilder = std::function<std::expected<ChildCommand, std::string>(std::uint32_t pid)>;

// Replaces the registered builder, under the slot's write lock.
void register_console_break_builder(ConsoleBreakBuilder builder);

// A copy of the registered builder, under the slot's read lock; none before registration.
[[nodiscard]] std::optional<ConsoleBreakBuilder> console_break_builder();

}  // namespace vantrel::supervisor
