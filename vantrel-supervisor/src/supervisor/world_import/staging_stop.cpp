#include "supervisor/world_import/staging_stop.hpp"

namespace vantrel::supervisor::world_import {

bool StagingStop::request(int signal) {
  int none = 0;
  (void)signal_.compare_exchange_strong(none, signal);
  int state = state_.load();
  for (;;) {
    if (state == kBefore) {
      // Marked done, so that the staging never begins to write.
      if (state_.compare_exchange_weak(state, kDone)) return true;
    } else if (state == kWriting) {
      if (state_.compare_exchange_weak(state, kStopping)) return false;
    } else {
      return state == kDone;
    }
  }
}

bool StagingStop::begin_writes() {
  int before = kBefore;
  return state_.compare_exchange_strong(before, kWriting);
}

void StagingStop::end_writes() { state_.store(kDone); }

bool StagingStop::requested() const { return signal_.load() != 0; }

}  // namespace vantrel::supervisor::world_import
