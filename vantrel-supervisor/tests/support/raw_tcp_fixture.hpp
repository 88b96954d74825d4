// A TCP server on 127.0.0.1 for tests of clients that speak HTTP by hand: it records the
// exact bytes of each request (its head and as much body as Content-Length says) and
// answers with scripted bytes, then closes, keeps the connection open, or says nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  ~RawTcpFixture();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The requests received so far, one per connection, in order.
  [[nodiscard]] std::vector<std::string> requests() const;
  [[nodiscard]] std::size_t connections() const;

 private:
  void serve();

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;  // guards requests_ and connections_
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
  std::thread acceptor_;
};

}  // namespace vantrel::test
