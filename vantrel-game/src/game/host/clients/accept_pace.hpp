// How far the thread that accepts host.sock connections may run ahead of the loop that
// takes them in. Each connection accepted and not yet seen by the loop holds one of the
// host's descriptors, which the host's limit of clients does not count; a crowd that
// connects at once would otherwise be taken in faster than the loop turns it away and use
// up the descriptors a browser or the next application needs. Past the bound the crowd
// waits in the listening socket's queue instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace vantrel::game::host {

// Connections accepted and not yet taken in by the loop, at most.
inline constexpr std::size_t kMostAcceptsInFlight = 8;

class AcceptPace;

// One accepted connection on its way to the loop; the loop taking the message lets it go,
// which makes room for the next.
class AcceptTicket {
 public:
  AcceptTicket() = default;
  explicit AcceptTicket(std::shared_ptr<AcceptPace> pace) : pace_(std::move(pace)) {}
  AcceptTicket(AcceptTicket&& other) noexcept = default;
  AcceptTicket& operator=(AcceptTicket&& other) noexcept;
  AcceptTicket(const AcceptTicket&) = delete;
  AcceptTicket& operator=(const AcceptTicket&) = delete;
  ~AcceptTicket();

  explicit operator bool() const { return pace_ != nullptr; }

 private:
  std::shared_ptr<AcceptPace> pace_;
};

class AcceptPace : public std::enable_shared_from_this<AcceptPace> {
 public:
  explicit AcceptPace(std::size_t most_in_flight = kMostAcceptsInFlight) : most_in_flight_(most_in_flight) {}

  // A ticket as soon as fewer than the bound are in flight; an empty one once `ending` is
  // raised while it waits.
  [[nodiscard]] AcceptTicket take(const std::atomic<bool>& ending);

 private:
  friend class AcceptTicket;
  void give_back();

  const std::size_t most_in_flight_;
  std::mutex lock_;  // guards in_flight_
  std::condition_variable room_;
  std::size_t in_flight_ = 0;
};

}  // namespace vantrel::game::host
