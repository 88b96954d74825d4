// A flood of connections to a loopback port that never send a byte (or only a few first
// bytes), each opened again the moment the server closes it, from a thread of its own: what
// tries to hold every place a server keeps for connections that wait on their peer, so that
// nobody else gets one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "supervisor/unique_fd.hpp"

namespace vantrel::test {

class SilentFlood {
 public:
  // Opens `connections` connections to 127.0.0.1:port, each sending `first_bytes` once
  // it is open and nothing after them, and keeps them open until the flood is destroyed.
  // Connections are opened without waiting for each other: one the server's queue has no
  // room for yet holds up no other.
  SilentFlood(std::uint16_t port, std::size_t connections, std::string first_bytes = {});
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;
  // Stops the thread and closes every connection.
  ~SilentFlood();

  // How many times a connection the server closed was opened again.
  [[nodiscard]] std::uint64_t reopened() const { return reopened_.load(); }

 private:
  void run(std::uint16_t port, std::size_t connections);

  std::string first_bytes_;
  supervisor::unique_fd stop_;  // an eventfd; written once to end the thread
  std::atomic<std::uint64_t> reopened_{0};
  std::thread thread_;
};

}  // namespace vantrel::test
