#include "supervisor/device_ws/waiting_places.hpp"

#include <optional>
#include <utility>

namespace vantrel::supervisor::device_ws {

std::string address_source(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  ip::address plain = address;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    plain = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  if (plain.is_loopback()) return {};
  return plain.to_string();
}

std::string connection_source(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return {};
  return address_source(peer.address());
}

void WaitingPlace::release() {
  if (!places_) return;
  places_->give_back(id_);
  places_.reset();
}

void WaitingPlace::advance(WaiterProgress progress) {
  if (places_) places_->advance(id_, progress);
}

WaitingPlace WaitingPlaces::take(const std::string& source, WaiterProgress progress, std::function<void()> evict) {
  const bool counted_apart = per_source_limit_ > 0 && !source.empty();
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    std::optional<std::uint64_t> victim;
    if (counted_apart) {
      const auto held = by_source_.find(source);
      if (held != by_source_.end() && held->second.size() >= per_source_limit_) victim = held->second.begin()->second;
    }
    if (!victim && holders_.size() >= limit_ && !order_.empty()) victim = order_.begin()->second;
    if (victim) evicted = remove_locked(*victim);
    id = next_id_++;
    const Rank rank{progress, id};
    order_.insert(rank);
    if (counted_apart) by_source_[source].insert(rank);
    holders_.emplace(id, Holder{counted_apart ? source : std::string(), progress, std::move(evict)});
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

void WaitingPlaces::advance(std::uint64_t id, WaiterProgress progress) {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(id);
  if (found == holders_.end() || progress <= found->second.progress) return;
  Holder& holder = found->second;
  const Rank before{holder.progress, id};
  const Rank after{progress, id};
  order_.erase(before);
  order_.insert(after);
  if (!holder.source.empty()) {
    std::set<Rank>& ranks = by_source_[holder.source];
    ranks.erase(before);
    ranks.insert(after);
  }
  holder.progress = progress;
}

std::function<void()> WaitingPlaces::remove_locked(std::uint64_t id) {
  const auto found = holders_.find(id);
  if (found == holders_.end()) return {};
  const Rank rank{found->second.progress, id};
  order_.erase(rank);
  if (!found->second.source.empty()) {
    const auto held = by_source_.find(found->second.source);
    if (held != by_source_.end()) {
      held->second.erase(rank);
      if (held->second.empty()) by_source_.erase(held);
    }
  }
  std::function<void()> evict = std::move(found->second.evict);
  holders_.erase(found);
  return evict;
}

}  // namespace vantrel::supervisor::device_ws
