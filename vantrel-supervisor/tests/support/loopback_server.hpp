// A TCP server on 127.0.0.1, at a port the kernel picks, for tests that play a server by
// hand: one thread takes its connections one at a time and hands each to the test's code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "supervisor/unique_fd.hpp"

namespace vantrel::test {

class LoopbackServer {
 public:
  // Given each connection taken, and the flag that is set once the server stops: code
  // that waits on the connection gives up once it is set, or the server cannot stop.
  using Serve = std::function<void(supervisor::unique_fd connection, const std::atomic<bool>& stopping)>;

  // Throws when it cannot listen.
  explicit LoopbackServer(Serve serve);
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  // Stops, and waits for the connection being served.
  ~LoopbackServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void take_connections();

  Serve serve_;
  supervisor::unique_fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Waits in short turns for input on `fd`: true once some has come, false once `stopping`
// is set (or the wait fails).
[[nodiscard]] bool readable_until_stopped(int fd, const std::atomic<bool>& stopping);

// Reads and drops whatever comes on `fd` until its peer closes it or `stopping` is set.
void drain_until_stopped(int fd, const std::atomic<bool>& stopping);

}  // namespace vantrel::test
