// The process's answer to SIGINT, SIGTERM and SIGHUP: a callback run on a thread named
// "ctrl-c" each time one arrives, instead of the default end of the process. Must be
// installed on the main thread before any other thread is started, as the three signals
// are blocked in the calling thread and every thread started after it inherits that.
// Children get an empty signal mask back when they start.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace vantrel::supervisor {

// Installs the handler for the rest of the process's life (a second install fails). The
// callback gets the signal number. Error: the reason the thread or the mask failed.
[[nodiscard]] std::expected<void, std::string> install_shutdown_handler(std::function<void(int)> on_signal);

}  // namespace vantrel::supervisor
