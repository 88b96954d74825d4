#include "supervisor/rcon/reply_budget.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::supervisor {

bool RconReplyBudget::take(std::size_t bytes) {
  std::size_t free = free_.load(std::memory_order_relaxed);
  do {
    if (free < bytes) return false;
  } while (!free_.compare_exchange_weak(free, free - bytes, std::memory_order_relaxed));
  return true;
}

void RconReplyBudget::give_back(std::size_t bytes) { free_.fetch_add(bytes, std::memory_order_relaxed); }

RconReplyShare::RconReplyShare(RconReplyShare&& other) noexcept
    : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}

RconReplyShare& RconReplyShare::operator=(RconReplyShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool RconReplyShare::hold(std::size_t bytes) {
  if (!budget_ || bytes <= held_) return true;
  if (!budget_->take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

std::size_t RconReplyShare::reachable(std::size_t limit) const {
  if (!budget_) return limit;
  return std::min(limit, held_ + budget_->free_bytes());
}

void RconReplyShare::release() {
  if (budget_ && held_ > 0) budget_->give_back(held_);
  held_ = 0;
}

}  // namespace vantrel::supervisor
