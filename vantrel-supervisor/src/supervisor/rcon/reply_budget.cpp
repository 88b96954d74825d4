#include "supervisor/rcon/reply_budget.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::supervisor {

bool RconReplyBudget::take(std::size_t bytes, RconBudgetClock::time_point deadline) {
  std::unique_lock guard(lock_);
  if (queue_.empty() && free_ >= bytes) {
    free_ -= bytes;
    return true;
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const bool served = changed_.wait_until(guard, deadline, [&] { return queue_.front() == ticket && free_ >= bytes; });
  if (served) {
    queue_.pop_front();
    free_ -= bytes;
  } else {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  }
  // Either way the next in line may now be served: what is left may cover it, or the
  // one that gave up stood before it.
  guard.unlock();
  changed_.notify_all();
  return served;
}

void RconReplyBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard guard(lock_);
    free_ += bytes;
  }
  changed_.notify_all();
}

std::size_t RconReplyBudget::free_bytes() const {
  std::lock_guard guard(lock_);
  return free_;
}

std::size_t RconReplyBudget::waiting() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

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

bool RconReplyShare::hold(std::size_t bytes, RconBudgetClock::time_point deadline) {
  if (!budget_ || bytes <= held_) return true;
  const std::size_t step = bytes <= rcon_first_share_bytes ? rcon_first_share_bytes : rcon_max_reply_bytes;
  const std::size_t wanted = std::max(bytes, step);
  if (!budget_->take(wanted - held_, deadline)) return false;
  held_ = wanted;
  return true;
}

void RconReplyShare::release() {
  if (budget_ && held_ > 0) budget_->give_back(held_);
  held_ = 0;
}

}  // namespace vantrel::supervisor
