// A real ACME certificate authority for tests: `pebble` on 127.0.0.1 with the
// shared test CA's server certificate, resolving names through its own
// `pebble-challtestsrv`, which answers every A query with 127.0.0.1 unless told
// otherwise. Both run at ports chosen here and end with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/collected_child.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {

struct PebbleOptions {
  std::uint16_t http_port = 0;  // where pebble validates HTTP-01 challenges
  // Environment for pebble beyond the fixture's own: by default validation does
  // not sleep, no nonce is refused and no authorization is reused. An empty
  // value unsets the name.
  std::vector<std::pair<std::string, std::string>> environment;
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
