#include "supervisor/threads/byte_budget.hpp"

#include <algorithm>

namespace vantrel::supervisor {

bool ByteBudget::take(std::size_t bytes) {
  std::unique_lock guard(lock_);
  room_.wait(guard, [&] { return closed_ || held_ == 0 || held_ + bytes <= budget_; });
  if (closed_) return false;
  held_ += bytes;
  return true;
}

void ByteBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard guard(lock_);
    held_ -= std::min(held_, bytes);
  }
  room_.notify_all();
}

void ByteBudget::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  room_.notify_all();
}

std::size_t ByteBudget::held() const {
  std::lock_guard guard(lock_);
  return held_;
}

}  // namespace vantrel::supervisor
