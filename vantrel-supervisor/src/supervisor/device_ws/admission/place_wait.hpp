// A connection's admission among those that wait on their peer: its place, and how it
// learns on its own strand that the place was taken away; and the wait for a place while
// every place is held by a connection that moves.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "supervisor/device_ws/admission/waiting_places.hpp"
#include "supervisor/device_ws/runtime/wake_signal.hpp"

namespace vantrel::supervisor::device_ws {

struct Admission {
  WaitingPlace place;
  std::shared_ptr<Eviction> eviction;  // on the connection's strand
};

// What a connection waits for a place with.
struct PlaceWait {
  WaitingPlaces& places;
  std::string source;  // empty: none declared
  // How far the connection has got, asked each time a place is asked for.
  std::function<WaiterProgress()> progress;
  boost::asio::any_io_executor connection_strand;  // where the connection's work runs
  std::shared_ptr<WakeSignal> wake;                // made with the waiting task's strand
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  std::function<bool()> give_up;  // asked after each wake-up
  // What the connection has shown of its round trip in an earlier stage, if anything.
  std::optional<std::chrono::steady_clock::duration> round_trip = std::nullopt;
};

// A place for the connection as soon as one can be had (see `WaitingPlaces::try_take`),
// in its turn. Until then the caller waits, and holds the one connection it waits for: a
// listener accepts no other meanwhile, so the ones behind it wait in its queue, in the
// order they came. Nothing once `until` has passed, or when `give_up` says so. Pass `wait` as a named
// value: GCC 12 destroys a temporary of a co_await expression a second time.
inline boost::asio::awaitable<std::optional<Admission>> wait_for_place(const PlaceWait& wait) {
  auto eviction = std::make_shared<Eviction>(wait.connection_strand);
  WaitingTurn turn(wait.wake);
  for (;;) {
    if (wait.give_up && wait.give_up()) co_return std::nullopt;
    if (auto place =
            wait.places.try_take(wait.source, wait.progress(), evict_on_strand(eviction), &turn, wait.round_trip)) {
      co_return Admission{std::move(*place), std::move(eviction)};
    }
    if (std::chrono::steady_clock::now() >= wait.until) co_return std::nullopt;
    co_await wait.wake->wait_until(std::min(wait.until, wait.places.next_stall()));
  }
}

}  // namespace vantrel::supervisor::device_ws
