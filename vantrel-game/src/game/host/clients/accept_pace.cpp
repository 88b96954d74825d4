#include "game/host/clients/accept_pace.hpp"

#include <chrono>
#include <utility>

namespace vantrel::game::host {

AcceptTicket& AcceptTicket::operator=(AcceptTicket&& other) noexcept {
  if (this != &other) {
    if (pace_) pace_->give_back();
    pace_ = std::move(other.pace_);
  }
  return *this;
}

AcceptTicket::~AcceptTicket() {
  if (pace_) pace_->give_back();
}

AcceptTicket AcceptPace::take(const std::atomic<bool>& ending) {
  std::unique_lock guard(lock_);
  // The wait looks at `ending` now and then: the host's exit raises it without telling
  // this object.
  while (in_flight_ >= most_in_flight_) {
    if (ending.load()) return {};
    room_.wait_for(guard, std::chrono::milliseconds(100));
  }
  ++in_flight_;
  return AcceptTicket(shared_from_this());
}

void AcceptPace::give_back() {
  {
    std::lock_guard guard(lock_);
    --in_flight_;
  }
  room_.notify_one();
}

}  // namespace vantrel::game::host
