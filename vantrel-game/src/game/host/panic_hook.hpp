// The host's crash files: every panic on any host thread leaves "panic-<seconds>.txt" in
// the crash folder before the failure takes its usual course, for the next report drain
// to send.
#pragma once

#include "supervisor/panic.hpp"

namespace vantrel::game::host {

// Puts `record_panic` in front of the process's panic handler, which it then calls.
// Only the first call in a process does anything.
void install_panic_hook();

// Writes the panic file when a crash folder is set: the message line
// "{message} (at {file}:{line})", "\n\nbacktrace:\n" and this thread's backtrace. The
// file is created whole or not at all and never replaces another: a name already taken
// moves on to the next seconds number. Failures are ignored.
void record_panic(const supervisor::PanicInfo& info);

}  // namespace vantrel::game::host
