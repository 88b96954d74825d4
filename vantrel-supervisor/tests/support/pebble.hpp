// A real ACME certificate authority for tests: `pebble` on 127.0.0.1 with the
// shared test CA's server certificate, resolving names through its own
// `pebble-challtestsrv`, which answers every A query with 127.0.0.1 unless told
// otherwise. Both run at ports chosen here and end with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "supervisor/child_command.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {

struct PebbleOptions {
  std::uint16_t http_port = 0;  // where pebble validates HTTP-01 challenges
  // Environment for pebble beyond the fixture's own: by default validation does
  // not sleep, no nonce is refused and no authorization is reused. An empty
  // value unsets the name.
  std::vector<std::pair<std::string, std::string>> environment;
};

// One child program whose output lines are collected.
class CollectedChild {
 public:
  CollectedChild(supervisor::ChildCommand command, std::string name);
  CollectedChild(const CollectedChild &) = delete;
  CollectedChild &operator=(const CollectedChild &) = delete;
  ~CollectedChild();

  // Waits until a line holding `part` has been written; false when the child
  // ended first or the time passed.
  bool wait_for(std::string_view part, std::chrono::milliseconds timeout) const;
  [[nodiscard]] std::size_t count(std::string_view part) const;
  [[nodiscard]] std::string log() const;
  [[nodiscard]] pid_t pid() const;
  // True once the child closed its output (it has ended, or is about to).
  [[nodiscard]] bool ended() const;
  void stop();

 private:
  std::string name_;
  std::shared_ptr<supervisor::ChildHandle> process_;
  mutable std::mutex lock_;  // guards lines_ and ended_
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

class Pebble {
 public:
  // Starts both programs and waits until pebble listens; throws when it does
  // not.
  explicit Pebble(PebbleOptions options);
  Pebble(const Pebble &) = delete;
  Pebble &operator=(const Pebble &) = delete;

  [[nodiscard]] std::string directory() const;
  // The root pebble issues under (it makes a new one at every start).
  [[nodiscard]] std::string issuing_root() const;
  // Answers A queries for `host` with `address` from now on.
  void point(const std::string &host, const std::string &address) const;
  // Stops pebble and starts it again on the same ports; it forgets every
  // account. Throws when it does not start.
  void restart();
  [[nodiscard]] const CollectedChild &log() const { return *pebble_; }

 private:
  // Starts pebble on the chosen ports; false when it does not come to listen
  // on both.
  bool start_pebble();

  PebbleOptions options_;
  TempDir files_;
  std::uint16_t listen_port_ = 0;
  std::uint16_t management_port_ = 0;
  std::uint16_t dns_port_ = 0;
  std::uint16_t challenge_management_port_ = 0;
  std::unique_ptr<CollectedChild> challenges_;
  std::unique_ptr<CollectedChild> pebble_;
};

}  // namespace vantrel::test
