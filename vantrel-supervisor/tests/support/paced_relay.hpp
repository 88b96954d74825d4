// A relay between a browser and the device's socket in a process of its own (the test
// program paced_relay): it passes on what the socket sends at a set pace, reading it at
// that pace itself (a slow reader over loopback, or a relay that reads at its client's
// pace) or eagerly (a tunnel that takes everything at once and forwards it slowly). The
// pace can change while it relays, as a link's does when it slows.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::test {

class PacedRelay {
 public:
  enum class Mode { reader, eager };

  // Relays to 127.0.0.1:target at `rate` bytes a second; throws when it cannot start.
  PacedRelay(std::uint16_t target, std::uint64_t rate, Mode mode);
  // The same on threads of this process, where the test program is not built (benchmarks).
  struct InProcess {};
  PacedRelay(std::uint16_t target, std::uint64_t rate, Mode mode, InProcess);
  PacedRelay(const PacedRelay&) = delete;
  PacedRelay& operator=(const PacedRelay&) = delete;
  // Ends the relay and waits for its process.
  ~PacedRelay();

  // Where clients connect.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The most bytes the relay has held for its clients at once so far, as it last said.
  [[nodiscard]] std::uint64_t most_held() const { return most_held_.load(); }
  // The most that the port had sent and the relay had not passed on yet (in its kernel or in
  // the relay), at any moment since the pace last changed, as it last said: what a reader
  // had to read at the pace before anything the port sent later.
  [[nodiscard]] std::uint64_t most_waiting() const { return most_waiting_.load(); }
  // From now on every connection, open or new, moves `rate` bytes a second (0: nothing, until
  // the next rate).
  void set_rate(std::uint64_t rate);

 private:
  supervisor::ChildProcess child_;  // or, in this process:
  supervisor::unique_fd stop_;      // written once to end every thread
  supervisor::unique_fd listener_;
  std::mutex lock_;  // guards connections_
  std::vector<std::thread> connections_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> most_held_{0};
  std::atomic<std::uint64_t> most_waiting_{0};
  std::atomic<std::uint64_t> rate_{0};  // in this process
  std::thread reader_;                  // the child's lines, or the accepting thread
};

// How long a reader at `rate` bytes a second takes to read `bytes` (what was on its way to
// it, say).
[[nodiscard]] inline std::chrono::milliseconds reading_time(std::uint64_t bytes, std::uint64_t rate) {
  return std::chrono::milliseconds(bytes * 1'000 / std::max<std::uint64_t>(rate, 1));
}

// Carries one accepted connection `client` to 127.0.0.1:target until either side has gone
// and what is owed has been passed on, or `stop` (a descriptor; -1 for none) is readable;
// closes both. The pace is what `rate` holds at each moment (bytes a second; 0 moves nothing).
// `most_held` follows the most it held for the client; `most_waiting`, where given, the most
// that the port had sent and was not passed on yet (in the kernel's buffer of the port's
// connection, and in the relay).
void relay_paced(int client, std::uint16_t target, const std::atomic<std::uint64_t>& rate, bool eager, int stop,
                 std::atomic<std::uint64_t>& most_held, std::atomic<std::uint64_t>* most_waiting = nullptr);

}  // namespace vantrel::test
