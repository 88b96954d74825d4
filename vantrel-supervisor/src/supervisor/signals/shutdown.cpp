#include "supervisor/signals/shutdown.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "supervisor/thread.hpp"

namespace vantrel::supervisor {
namespace {

std::atomic<bool> installed{false};

sigset_t shutdown_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::expected<void, std::string> install_shutdown_handler(std::function<void(int)> on_signal) {
  if (installed.exchange(true)) return std::unexpected(std::string("a shutdown handler is already installed"));
  sigset_t set = shutdown_signal_set();
  sigset_t previous;
  if (int error = ::pthread_sigmask(SIG_BLOCK, &set, &previous); error != 0) {
    installed = false;
    return std::unexpected(std::string(std::strerror(error)));
  }
  auto thread = spawn_thread(ThreadOptions{"ctrl-c", 0}, [set, on_signal = std::move(on_signal)]() {
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) == 0) on_signal(signal);
    }
  });
  if (!thread) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    installed = false;
    return std::unexpected(thread.error());
  }
  // The thread waits for signals as long as the process lives; the end of the process
  // ends it.
  thread->detach();
  return {};
}

}  // namespace vantrel::supervisor
