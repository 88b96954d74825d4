// A flood of connections to a loopback port that never send a byte, each opened again the
// moment the server closes it, from a thread of its own: what tries to hold every place a
// server keeps for connections that wait on their peer, so that nobody else gets one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "supervisor/unique_fd.hpp"

namespace vantrel::test {

class SilentFlood {
 public:
  // Opens `connections` connections to 127.0.0.1:port and keeps them open until the flood
  // is destroyed.
  SilentFlood(std::uint16_t port, std::size_t connections);
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;
  // Stops the thread and closes every connection.
  ~SilentFlood();

  // How many times a connection the server closed was opened again.
  [[nodiscard]] std::uint64_t reopened() const { return reopened_.load(); }

 private:
  void run(std::uint16_t port, std::size_t connections);

  supervisor::unique_fd stop_;  // an eventfd; written once to end the thread
  std::atomic<std::uint64_t> reopened_{0};
  std::thread thread_;
};

}  // namespace vantrel::test
