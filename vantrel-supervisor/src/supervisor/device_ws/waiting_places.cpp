#include "supervisor/device_ws/waiting_places.hpp"

#include <optional>
#include <utility>

namespace vantrel::supervisor::device_ws {

void WaitingPlace::release() {
  if (!places_) return;
  places_->give_back(id_);
  places_.reset();
}

WaitingPlace WaitingPlaces::take(const std::string& source, std::function<void()> evict) {
  const bool counted_apart = per_source_limit_ > 0 && !source.empty();
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    std::optional<std::uint64_t> victim;
    if (counted_apart) {
      const auto held = by_source_.find(source);
      if (held != by_source_.end() && held->second.size() >= per_source_limit_) victim = *held->second.begin();
    }
    if (!victim && holders_.size() >= limit_ && !holders_.empty()) victim = holders_.begin()->first;
    if (victim) evicted = remove_locked(*victim);
    id = next_id_++;
    if (counted_apart) by_source_[source].insert(id);
    holders_.emplace(id, Holder{counted_apart ? source : std::string(), std::move(evict)});
  }
  if (evicted) evicted();
  return WaitingPlace(shared_from_this(), id);
}

std::size_t WaitingPlaces::taken() const {
  std::lock_guard guard(lock_);
  return holders_.size();
}

void WaitingPlaces::give_back(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock is let go
  std::lock_guard guard(lock_);
  dropped = remove_locked(id);
}

std::function<void()> WaitingPlaces::remove_locked(std::uint64_t id) {
  const auto found = holders_.find(id);
  if (found == holders_.end()) return {};
  if (!found->second.source.empty()) {
    const auto held = by_source_.find(found->second.source);
    if (held != by_source_.end()) {
      held->second.erase(id);
      if (held->second.empty()) by_source_.erase(held);
    }
  }
  std::function<void()> evict = std::move(found->second.evict);
  holders_.erase(found);
  return evict;
}

}  // namespace vantrel::supervisor::device_ws
