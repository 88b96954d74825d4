// A sink for tests: keeps every event it is given, in order, and lets a test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "game/protocol/event.hpp"
#include "game/protocol/event_sink.hpp"

namespace vantrel::game::testing {

class EventCollector {
 public:
  EventCollector();

  // A sink whose events this collector keeps; usable from any thread.
  [[nodiscard]] protocol::EventSink sink() const;
  [[nodiscard]] std::vector<protocol::Event> events() const;
  // Waits until at least `count` events have arrived; false when `timeout` passed first.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Shared {
    mutable std::mutex lock;  // guards events
    std::condition_variable arrived;
    std::vector<protocol::Event> events;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantrel::game::testing
