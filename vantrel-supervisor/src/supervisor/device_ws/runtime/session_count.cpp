#include "supervisor/device_ws/runtime/session_count.hpp"

#include <algorithm>

namespace vantrel::supervisor::device_ws {

SessionCount::Place SessionCount::open() {
  std::lock_guard guard(lock_);
  ++open_;
  most_ = std::max(most_, open_);
  return Place(shared_from_this());
}

std::size_t SessionCount::open_now() const {
  std::lock_guard guard(lock_);
  return open_;
}

void SessionCount::close() {
  std::size_t most = 0;
  {
    std::lock_guard guard(lock_);
    --open_;
    if (most_ < mark_ || open_ > most_ / 2) return;
    most = most_;
    most_ = open_;
  }
  if (give_back_) give_back_(most);
}

}  // namespace vantrel::supervisor::device_ws
