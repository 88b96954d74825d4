// A TCP server on 127.0.0.1 for tests of clients that speak HTTP by hand: it records the
// exact bytes of each request (its head and as much body as Content-Length says) and
// answers with scripted bytes, then closes, keeps the connection open, or says nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace vantrel::test {

class RawTcpFixture {
 public:
  struct Script {
    std::string reply;        // written after the request has arrived
    bool close_after = true;  // false: the connection stays open until the fixture stops
    bool silent = false;      // true: nothing is written
  };

  explicit RawTcpFixture(Script script);
  RawTcpFixture(const RawTcpFixture&) = delete;
  RawTcpFixture& operator=(const RawTcpFixture&) = delete;

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  // The requests received so far, one per connection, in order.
  [[nodiscard]] std::vector<std::string> requests() const;
  [[nodiscard]] std::size_t connections() const;

 private:
  void serve(int fd, const std::atomic<bool>& stopping);

  Script script_;
  mutable std::mutex lock_;  // guards requests_ and connections_
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
  LoopbackServer server_;  // last: its thread serves with the members above
};

}  // namespace vantrel::test
