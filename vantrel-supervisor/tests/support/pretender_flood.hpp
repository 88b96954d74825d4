// A flood of connections to a device's port that each pretend to sign in and never do,
// each opened again the moment the server closes it: what tries to hold every place a
// server keeps for connections that have not signed in, by doing what a browser does up to
// a point and then stopping there, or by sending something else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::test {

class RawWsClient;

enum class Pretence {
  silent_after_upgrade,    // a valid upgrade, then nothing
  text_not_json,           // a valid upgrade, then one text frame that is not JSON
  auth_without_token,      // a valid upgrade, then {"type":"auth"}
  trickled_request,        // the upgrade request, one byte a second
  tls_hello_then_silence,  // a TLS hello, then nothing (the TLS port only)
  trickled_proxy_line,     // a PROXY line, one byte a second (the TLS port only)
};

[[nodiscard]] std::string_view pretence_name(Pretence pretence);
// A pretence's name as a word ("silent_after_upgrade"), and the pretence a word names.
[[nodiscard]] std::string_view pretence_identifier(Pretence pretence);
[[nodiscard]] std::optional<Pretence> pretence_named(std::string_view identifier);

// The reason of the close a server sends a peer whose place among those waiting to
// authenticate a newer connection took.
inline constexpr std::string_view kDisplacedReason = "too many connections waiting to authenticate";

class PretenderFlood {
 public:
  // Keeps `connections` connections to 127.0.0.1:port at it, each from a thread of its own,
  // until the flood is destroyed. With `tls` they speak TLS (without a PROXY line) before
  // they pretend, as a client of the device's own TLS port does.
  PretenderFlood(std::uint16_t port, std::size_t connections, Pretence pretence, bool tls);
  PretenderFlood(const PretenderFlood&) = delete;
  PretenderFlood& operator=(const PretenderFlood&) = delete;
  // Stops every thread, cutting short whatever its connection waits for, and closes them.
  ~PretenderFlood();

  // How many times a connection the server closed was opened again.
  [[nodiscard]] std::uint64_t reopened() const { return reopened_.load(); }
  // How many upgraded connections the server closed because a newer one took their place.
  [[nodiscard]] std::uint64_t displaced() const { return displaced_.load(); }

 private:
  void run(std::size_t slot, std::uint16_t port, Pretence pretence, bool tls);
  void pretend(RawWsClient& peer, Pretence pretence, bool tls);
  // Registers the connection's socket so that the destructor can cut it short; false once
  // the flood is stopping.
  bool hold(std::size_t slot, int fd);
  void let_go(std::size_t slot);

  std::mutex lock_;  // guards stopping_ and sockets_
  bool stopping_ = false;
  std::vector<int> sockets_;  // each thread's connection now, -1 between connections
  std::atomic<std::uint64_t> reopened_{0};
  std::atomic<std::uint64_t> displaced_{0};
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::test
