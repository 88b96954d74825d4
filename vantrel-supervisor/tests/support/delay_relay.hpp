// A relay on 127.0.0.1 that puts a round trip between its clients and a port: each byte
// it passes, either way, and the end of each direction, go on half the round trip after
// they came. What a browser far away looks like to a server behind a tunnel: the server's
// own socket is on loopback, and only the time its peer takes to answer shows the distance.
// It opens its connection to the port the moment a client connects, as a tunnel does.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "supervisor/unique_fd.hpp"

namespace vantrel::test {

class DelayRelay {
 public:
  // Relays to 127.0.0.1:target; throws when it cannot listen.
  DelayRelay(std::uint16_t target, std::chrono::milliseconds round_trip);
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  // Stops the relay and closes every connection.
  ~DelayRelay();

  // The port clients connect to.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void run();

  std::uint16_t target_;
  std::chrono::milliseconds one_way_;
  supervisor::unique_fd listener_;
  supervisor::unique_fd stop_;  // an eventfd; written once to end the thread
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vantrel::test
