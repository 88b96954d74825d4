#include "game/cli/typed_input.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace vantrel::game::cli {

void discard_typed_input(int fd) {
  if (::isatty(fd) != 1 || ::tcgetpgrp(fd) != ::getpgrp()) return;
  // A process group moved to the background between the check and the flush would be
  // stopped by SIGTTOU; with the signal held, the flush goes ahead instead.
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &held, &before);
  ::tcflush(fd, TCIFLUSH);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TypedInputDiscard::~TypedInputDiscard() { discard_typed_input(STDIN_FILENO); }

}  // namespace vantrel::game::cli
