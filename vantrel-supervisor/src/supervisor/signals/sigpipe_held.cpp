#include "supervisor/signals/sigpipe_held.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace vantrel::supervisor {

SigpipeHeld::SigpipeHeld() {
  ::sigemptyset(&pipe_only_);
  ::sigaddset(&pipe_only_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
  sigset_t pending;
  ::sigpending(&pending);
  was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
}

SigpipeHeld::~SigpipeHeld() {
  if (raised_ && !was_pending_) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vantrel::supervisor
