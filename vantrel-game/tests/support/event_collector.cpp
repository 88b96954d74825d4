#include "support/event_collector.hpp"

#include <utility>

namespace vantrel::game::testing {

EventCollector::EventCollector() : shared_(std::make_shared<Shared>()) {}

protocol::EventSink EventCollector::sink() const {
  return protocol::EventSink([shared = shared_](protocol::Event event) {
    {
      std::lock_guard guard(shared->lock);
      shared->events.push_back(std::move(event));
    }
    shared->arrived.notify_all();
  });
}

std::vector<protocol::Event> EventCollector::events() const {
  std::lock_guard guard(shared_->lock);
  return shared_->events;
}

bool EventCollector::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(shared_->lock);
  return shared_->arrived.wait_for(guard, timeout, [&] { return shared_->events.size() >= count; });
}

}  // namespace vantrel::game::testing
