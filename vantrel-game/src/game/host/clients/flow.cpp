#include "game/host/clients/flow.hpp"

#include <utility>

namespace vantrel::game::host {

ClientFlow::ClientFlow(std::function<void()> ask_back) : ask_back_(std::move(ask_back)) {}

bool ClientFlow::ahead() const {
  return requests_.load() >= kMostWaitingRequests || (!writer_gone_.load() && lasting_.load() >= kMostUnsentBytes);
}

bool ClientFlow::caught_up() const {
  return requests_.load() < kMostWaitingRequests / 2 && (writer_gone_.load() || lasting_.load() < kMostUnsentBytes / 2);
}

bool ClientFlow::hold_if_ahead() {
  if (!ahead()) return false;
  // Held first, then looked at again: a count that fell meanwhile either is seen here or
  // sees the hold and asks the reader back. Every access is sequentially consistent.
  held_.store(true);
  if (caught_up()) {
    held_.store(false);
    return false;
  }
  return true;
}

bool ClientFlow::resume_if_caught_up() {
  asked_.store(false);
  if (!held_.load() || !caught_up()) return false;
  held_.store(false);
  return true;
}

void ClientFlow::request_posted() { requests_.fetch_add(1); }

void ClientFlow::request_taken() {
  requests_.fetch_sub(1);
  ask_back_if_caught_up();
}

void ClientFlow::line_queued(std::size_t bytes, bool console) {
  if (!console) lasting_.fetch_add(bytes);
  unsent_.fetch_add(bytes);
}

void ClientFlow::line_gone(std::size_t bytes, bool console) {
  unsent_.fetch_sub(bytes);
  if (console) return;
  lasting_.fetch_sub(bytes);
  ask_back_if_caught_up();
}

void ClientFlow::writer_ended() {
  writer_gone_.store(true);
  ask_back_if_caught_up();
}

void ClientFlow::sending_ended() { sending_ended_.store(true); }

void ClientFlow::writer_stalled(std::chrono::steady_clock::time_point since) {
  stalled_since_.store(since.time_since_epoch().count());
}

void ClientFlow::writer_moving() { stalled_since_.store(kWriterMoving); }

std::optional<std::chrono::steady_clock::time_point> ClientFlow::writer_stalled_since() const {
  const auto since = stalled_since_.load();
  if (since == kWriterMoving) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

void ClientFlow::ask_back_if_caught_up() {
  if (!held_.load() || !caught_up() || asked_.exchange(true)) return;
  if (ask_back_) ask_back_();
}

RequestTicket::RequestTicket(std::shared_ptr<ClientFlow> flow) : flow_(std::move(flow)) {
  if (flow_) flow_->request_posted();
}

RequestTicket& RequestTicket::operator=(RequestTicket&& other) noexcept {
  if (this != &other) {
    if (flow_) flow_->request_taken();
    flow_ = std::move(other.flow_);
  }
  return *this;
}

RequestTicket::~RequestTicket() {
  if (flow_) flow_->request_taken();
}

}  // namespace vantrel::game::host
