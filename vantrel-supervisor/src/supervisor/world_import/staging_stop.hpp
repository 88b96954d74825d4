// A stop asked of a staging from outside it (a signal on its own thread), met where the
// staging can take back what it wrote: before it writes anything there is nothing to take
// back and the process may end at once; while it writes, the staging rolls back and ends
// stopped; once its stage is whole (or taken back), the process may end at once again.
#pragma once

#include <atomic>

namespace vantrel::supervisor::world_import {

class StagingStop {
 public:
  // Asks the staging to stop for `signal` (the first one asked for is kept). True when the
  // caller may end the process now: nothing of the staging is left to take back.
  bool request(int signal);
  // Before the staging's first write: false when a stop came first.
  [[nodiscard]] bool begin_writes();
  // The staging's writes are over: its stage is whole, or taken back.
  void end_writes();
  // Whether a stop was asked for (while the staging wrote, since one asked for at another
  // time ends the process).
  [[nodiscard]] bool requested() const;
  // The signal the stop was asked for, 0 when none was.
  [[nodiscard]] int signal() const { return signal_.load(); }

 private:
  enum State : int { kBefore, kWriting, kStopping, kDone };
  std::atomic<int> state_{kBefore};
  std::atomic<int> signal_{0};
};

}  // namespace vantrel::supervisor::world_import
