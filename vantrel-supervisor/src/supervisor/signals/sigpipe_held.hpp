// Writing to a pipe whose reader may have gone, without letting SIGPIPE end the process
// or reach another thread, whatever this process does with that signal.
#pragma once

#include <signal.h>

namespace vantrel::supervisor {

// Keeps SIGPIPE from this thread while it lives. A SIGPIPE that a write raised meanwhile
// (the caller says so with note_broken_pipe after a write failed with EPIPE) is taken off
// the thread's pending set before the mask is restored, so it is never delivered; one
// that was pending before is left alone.
class SigpipeHeld {
 public:
  SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld();

  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t pipe_only_{};
  sigset_t previous_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace vantrel::supervisor
