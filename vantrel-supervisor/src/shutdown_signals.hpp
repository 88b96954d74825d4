// The process's one shutdown handler: SIGINT, SIGTERM and SIGHUP are turned into calls of
// a callback on a thread of its own, named "ctrl-c", where the callback may do whatever
// it likes (a signal handler itself may do almost nothing).
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace vantrel::supervisor {

// Installs `handler` to be called on the "ctrl-c" thread once for each SIGINT, SIGTERM or
// SIGHUP this process receives. The thread lives until the process ends. Only one
// handler per process: a second installation fails, as does one the system refuses; the
// error is a plain description for diagnostics.
[[nodiscard]] std::expected<void, std::string> install_shutdown_handler(std::function<void()> handler);

}  // namespace vantrel::supervisor
