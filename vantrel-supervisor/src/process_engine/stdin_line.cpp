#include "supervisor/process_engine/stdin_line.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "supervisor/write_all.hpp"

namespace vantrel::supervisor {
namespace {

// Keeps SIGPIPE from this thread while it lives. A SIGPIPE that a write raised
// meanwhile is taken off the thread's pending set before the mask is restored,
// so it is never delivered; one that was pending before is left alone.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    ::sigemptyset(&pipe_only_);
    ::sigaddset(&pipe_only_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld() {
    if (raised_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t pipe_only_{};
  sigset_t previous_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

bool write_stdin_line(int fd, std::string_view command) {
  if (fd < 0) return false;
  std::string line;
  line.reserve(command.size() + 1);
  line.append(command);
  line.push_back('\n');

  SigpipeHeld held;
  if (write_all(fd, line)) return true;
  if (errno == EPIPE) held.note_broken_pipe();
  return false;
}

}  // namespace vantrel::supervisor
