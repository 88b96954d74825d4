// A flood of connections at a loopback port run by a process of its own (the test program
// connection_flood), as an attacker's connections come from elsewhere: what it does, and
// how often the server has closed its connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "supervisor/children/command.hpp"
#include "support/pretender_flood.hpp"

namespace vantrel::test {

// Connections that send the first byte of a TLS record (a hello's) and nothing more.
struct FirstTlsByte {};

class FloodProcess {
 public:
  // `connections` connections that never send a byte.
  FloodProcess(std::uint16_t port, std::size_t connections);
  FloodProcess(std::uint16_t port, std::size_t connections, FirstTlsByte);
  // `connections` connections that pretend, over TLS when `tls` is set.
  FloodProcess(std::uint16_t port, std::size_t connections, Pretence pretence, bool tls);
  FloodProcess(const FloodProcess&) = delete;
  FloodProcess& operator=(const FloodProcess&) = delete;
  // Ends the flood and waits for the process.
  ~FloodProcess();

  // Waits until each connection has, on average, been closed by the server and opened
  // again once; false when the process ended or long_wait passed first.
  [[nodiscard]] bool at_work();
  [[nodiscard]] std::uint64_t reopened() const { return reopened_.load(); }
  [[nodiscard]] std::uint64_t displaced() const { return displaced_.load(); }

 private:
  FloodProcess(std::uint16_t port, std::size_t connections, std::string kind, std::optional<std::string> transport);
  void read_counts();

  std::size_t connections_;
  supervisor::ChildProcess child_;
  std::atomic<std::uint64_t> reopened_{0};
  std::atomic<std::uint64_t> displaced_{0};
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

}  // namespace vantrel::test
