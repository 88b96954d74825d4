#include "supervisor/shutdown_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "supervisor/child_command.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

constexpr std::array<int, 3> shutdown_signals{SIGINT, SIGTERM, SIGHUP};

// The write end of the self-pipe; -1 until installed. Read by the signal handler, which
// may touch nothing but an atomic and make async-signal-safe calls.
std::atomic<int> wake_fd{-1};

void on_signal(int) {
  const int saved = errno;
  const int fd = wake_fd.load(std::memory_order_relaxed);
  const char byte = 1;
  // A full pipe already holds enough wake-ups; the byte may be dropped.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

std::mutex install_lock;  // guards installed
bool installed = false;

}  // namespace

std::expected<void, std::string> install_shutdown_handler(std::function<void()> handler) {
  std::lock_guard guard(install_lock);
  if (installed) return std::unexpected(std::string("a shutdown handler is already installed"));

  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(os_error_text(pipe.error()));
  // The handler must never block on a full pipe.
  const int flags = ::fcntl(pipe->write_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe->write_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(os_error_text(errno));
  }

  // The thread and the handler's pipe live as long as the process: whatever signal comes
  // in the last moments must still find them. Neither is ever released.
  auto thread = spawn_thread(ThreadOptions{.name = "ctrl-c"}, [read_end = std::make_shared<unique_fd>(
                                                                   std::move(pipe->read_end)),
                                                               handler = std::move(handler)] {
    char bytes[64];
    for (;;) {
      const ssize_t n = ::read(read_end->get(), bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) handler();
    }
  });
  if (!thread) return std::unexpected(std::move(thread.error()));

  wake_fd.store(pipe->write_end.release(), std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = &on_signal;
  ::sigemptyset(&action.sa_mask);
  // Restarted system calls keep the signal from showing up as EINTR in other threads.
  action.sa_flags = SA_RESTART;
  for (int signal : shutdown_signals) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      const int error = errno;
      // The thread stays blocked on its pipe, harmlessly; no signal reaches it.
      thread->detach();
      return std::unexpected(os_error_text(error));
    }
  }
  // Detached on purpose: it ends with the process.
  thread->detach();
  installed = true;
  return {};
}

}  // namespace vantrel::supervisor
