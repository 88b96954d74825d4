#include "supervisor/device_ws/admission/waiting_places.hpp"

#include <algorithm>
#include <tuple>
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

void WaitingPlace::answered() {
  if (places_) places_->answered(id_);
}

void WaitingPlace::heard() {
  if (places_) places_->heard(id_);
}

std::optional<std::chrono::steady_clock::duration> WaitingPlace::round_trip() const {
  if (!places_) return std::nullopt;
  return places_->round_trip(id_);
}

std::chrono::steady_clock::duration StallTimes::reply_time(
    std::optional<std::chrono::steady_clock::duration> round_trip) const {
  const std::chrono::steady_clock::duration trip = round_trip.value_or(assumed_round_trip);
  return std::min<std::chrono::steady_clock::duration>(longest, within_step + 2 * trip);
}

void WaitingTurn::leave() {
  if (!places_) return;
  places_->leave(number_);
  places_.reset();
  number_ = 0;
}

std::optional<WaitingPlace> WaitingPlaces::try_take(const std::string& source, WaiterProgress progress,
                                                    std::function<void()> evict, WaitingTurn* turn,
                                                    std::optional<Clock::duration> round_trip) {
  const bool counted_apart = per_source_limit_ > 0 && !source.empty();
  std::function<void()> evicted;
  std::weak_ptr<WakeSignal> next_in_line;
  std::shared_ptr<WaitingPlaces> released_turn;  // let go after the lock
  std::uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    const Clock::time_point now = now_();
    settle_locked(now);
    std::optional<std::uint64_t> victim;
    if (counted_apart) {
      const auto held = by_source_.find(source);
      if (held != by_source_.end() && held->second.size() >= per_source_limit_) {
        victim = lowest_of_source_locked(source);
      }
    }
    if (!victim) {
      const bool its_turn = line_.empty() || (turn != nullptr && turn->number_ == line_.front().turn);
      const bool room = holders_.size() < limit_ || !stalled_.empty();
      if (!its_turn || !room) {
        if (turn != nullptr && !turn->places_) {
          turn->places_ = shared_from_this();
          turn->number_ = next_turn_++;
          line_.push_back(InLine{turn->number_, turn->waker_});
        }
        return std::nullopt;
      }
      if (holders_.size() >= limit_) victim = stalled_.begin()->second;
    }
    if (victim) evicted = remove_locked(*victim);
    id = next_id_++;
    Holder& holder = holders_.emplace(id, Holder{}).first->second;
    if (counted_apart) holder.source = source;
    holder.progress = progress;
    holder.since = now;
    holder.round_trip = round_trip;
    holder.evict = std::move(evict);
    file_locked(id, holder, now);
    most_held_ = std::max(most_held_, holders_.size());
    if (counted_apart) by_source_[source].insert(id);
    if (turn != nullptr && turn->places_) {
      // It was first in line; the next one may find a place too.
      std::erase_if(line_, [turn](const InLine& waiting) { return waiting.turn == turn->number_; });
      released_turn = std::move(turn->places_);
      turn->number_ = 0;
      next_in_line = first_in_line_locked();
    }
  }
  if (evicted) evicted();
  wake(std::move(next_in_line));
  return WaitingPlace(shared_from_this(), id);
}

WaitingPlaces::Clock::time_point WaitingPlaces::next_stall() const {
  std::lock_guard guard(lock_);
  return stall_times_.empty() ? Clock::time_point::max() : stall_times_.begin()->first;
}

std::size_t WaitingPlaces::taken() const {
  std::lock_guard guard(lock_);
  return holders_.size();
}

void WaitingPlaces::give_back(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock is let go
  std::weak_ptr<WakeSignal> next_in_line;
  std::function<void(std::size_t)> emptied;
  std::size_t most_held = 0;
  {
    std::lock_guard guard(lock_);
    if (!holders_.contains(id)) return;
    dropped = remove_locked(id);
    next_in_line = first_in_line_locked();
    if (holders_.empty()) {
      if (emptied_ && most_held_ >= emptied_mark_) {
        emptied = emptied_;
        most_held = most_held_;
      }
      most_held_ = 0;
    }
  }
  wake(std::move(next_in_line));
  if (emptied) emptied(most_held);
}

void WaitingPlaces::on_emptied_after(std::size_t mark, std::function<void(std::size_t most_held)> emptied) {
  std::lock_guard guard(lock_);
  emptied_mark_ = mark;
  emptied_ = std::move(emptied);
}

void WaitingPlaces::leave(std::uint64_t turn) {
  std::weak_ptr<WakeSignal> next_in_line;
  {
    std::lock_guard guard(lock_);
    const bool was_first = !line_.empty() && line_.front().turn == turn;
    std::erase_if(line_, [turn](const InLine& waiting) { return waiting.turn == turn; });
    if (was_first) next_in_line = first_in_line_locked();
  }
  wake(std::move(next_in_line));
}

std::weak_ptr<WakeSignal> WaitingPlaces::first_in_line_locked() const {
  return line_.empty() ? std::weak_ptr<WakeSignal>() : line_.front().waker;
}

void WaitingPlaces::wake(std::weak_ptr<WakeSignal> waker) const {
  if (waker.expired()) return;
  if (post_) {
    post_(notify_from_outside(std::move(waker)));
  } else {
    notify_from_outside(std::move(waker))();
  }
}

void WaitingPlaces::advance(std::uint64_t id, WaiterProgress progress) {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(id);
  if (found == holders_.end() || progress <= found->second.progress) return;
  const Clock::time_point now = now_();
  Holder& holder = found->second;
  unfile_locked(id, holder);
  holder.progress = progress;
  holder.since = now;
  holder.owes_reply = false;
  file_locked(id, holder, now);
}

void WaitingPlaces::answered(std::uint64_t id) {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(id);
  if (found == holders_.end()) return;
  Holder& holder = found->second;
  if (holder.progress != WaiterProgress::sent_handshake && holder.progress != WaiterProgress::upgraded) return;
  const Clock::time_point now = now_();
  unfile_locked(id, holder);
  holder.since = now;
  holder.owes_reply = true;
  file_locked(id, holder, now);
}

void WaitingPlaces::heard(std::uint64_t id) {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(id);
  if (found == holders_.end() || !found->second.owes_reply) return;
  Holder& holder = found->second;
  const Clock::time_point now = now_();
  unfile_locked(id, holder);
  const Clock::duration took = now - holder.since;
  holder.round_trip = holder.round_trip ? std::max(*holder.round_trip, took) : took;
  holder.since = now;
  holder.owes_reply = false;
  file_locked(id, holder, now);
}

std::optional<WaitingPlaces::Clock::duration> WaitingPlaces::round_trip(std::uint64_t id) const {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(id);
  if (found == holders_.end()) return std::nullopt;
  return found->second.round_trip;
}

void WaitingPlaces::file_locked(std::uint64_t id, Holder& holder, Clock::time_point now) {
  holder.stalls_at = Clock::time_point::max();
  holder.stalled = holder.progress == WaiterProgress::sent_nothing;
  if (holder.progress != WaiterProgress::sent_nothing && holder.progress != WaiterProgress::awaits_server) {
    holder.stalls_at = holder.since + (holder.owes_reply ? stall_.reply_time(holder.round_trip) : stall_.within_step);
    holder.stalled = holder.stalls_at <= now;
  }
  const Rank rank{holder.progress, id};
  if (holder.stalled) {
    stalled_.insert(rank);
    holder.stalls_at = Clock::time_point::max();
    return;
  }
  moving_.insert(rank);
  if (holder.stalls_at != Clock::time_point::max()) stall_times_.emplace(holder.stalls_at, id);
}

void WaitingPlaces::unfile_locked(std::uint64_t id, const Holder& holder) {
  const Rank rank{holder.progress, id};
  if (holder.stalled) {
    stalled_.erase(rank);
  } else {
    moving_.erase(rank);
  }
  if (holder.stalls_at != Clock::time_point::max()) stall_times_.erase({holder.stalls_at, id});
}

void WaitingPlaces::settle_locked(Clock::time_point now) {
  while (!stall_times_.empty() && stall_times_.begin()->first <= now) {
    const std::uint64_t id = stall_times_.begin()->second;
    stall_times_.erase(stall_times_.begin());
    Holder& holder = holders_.at(id);
    const Rank rank{holder.progress, id};
    moving_.erase(rank);
    stalled_.insert(rank);
    holder.stalled = true;
    holder.stalls_at = Clock::time_point::max();
  }
}

std::uint64_t WaitingPlaces::lowest_of_source_locked(const std::string& source) const {
  const std::set<std::uint64_t>& ids = by_source_.at(source);
  const auto rank = [this](std::uint64_t id) {
    const Holder& holder = holders_.at(id);
    return std::tuple(!holder.stalled, holder.progress, id);
  };
  return *std::min_element(ids.begin(), ids.end(), [&](std::uint64_t a, std::uint64_t b) { return rank(a) < rank(b); });
}

std::function<void()> WaitingPlaces::remove_locked(std::uint64_t id) {
  const auto found = holders_.find(id);
  if (found == holders_.end()) return {};
  unfile_locked(id, found->second);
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
