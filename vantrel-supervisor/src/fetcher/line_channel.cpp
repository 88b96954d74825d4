#include "supervisor/fetcher/line_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vantrel::supervisor {
namespace detail {

struct LineChannelState {
  explicit LineChannelState(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  std::mutex lock;  // guards lines, senders and receiver_alive
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<std::string> lines;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

LineSender::LineSender(std::shared_ptr<detail::LineChannelState> state) : state_(std::move(state)) {
  std::lock_guard guard(state_->lock);
  ++state_->senders;
}

LineSender& LineSender::operator=(LineSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

LineSender::~LineSender() { drop(); }

void LineSender::drop() noexcept {
  if (!state_) return;
  {
    std::lock_guard guard(state_->lock);
    --state_->senders;
  }
  state_->not_empty.notify_all();
  state_.reset();
}

LineSender LineSender::clone() const { return LineSender(state_); }

bool LineSender::send(std::string line) {
  std::unique_lock guard(state_->lock);
  state_->not_full.wait(guard, [&] { return !state_->receiver_alive || state_->lines.size() < state_->capacity; });
  if (!state_->receiver_alive) return false;
  state_->lines.push_back(std::move(line));
  guard.unlock();
  state_->not_empty.notify_one();
  return true;
}

LineReceiver::~LineReceiver() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->lock);
    state_->receiver_alive = false;
    state_->lines.clear();
  }
  state_->not_full.notify_all();
}

LineReceiver::Received LineReceiver::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock guard(state_->lock);
  state_->not_empty.wait_for(guard, timeout, [&] { return !state_->lines.empty() || state_->senders == 0; });
  if (!state_->lines.empty()) {
    Received received{Outcome::line, std::move(state_->lines.front())};
    state_->lines.pop_front();
    guard.unlock();
    state_->not_full.notify_one();
    return received;
  }
  return {state_->senders == 0 ? Outcome::disconnected : Outcome::timed_out, {}};
}

std::pair<LineSender, LineReceiver> make_line_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::LineChannelState>(capacity);
  return {LineSender(state), LineReceiver(state)};
}

}  // namespace vantrel::supervisor
