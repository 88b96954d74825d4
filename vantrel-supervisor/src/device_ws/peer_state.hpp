// One upgraded peer's record, owned by its session task and lent, one step at a time, to
// the dispatch, the console tick and the relay; and the admission guard that gives a
// connection's place among those waiting to authenticate back exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "supervisor/device_ws/device_ws_shared.hpp"
#include "supervisor/device_ws/peer_outbox.hpp"

namespace vantrel::supervisor::device_ws {

// At most this many connections, over both listeners, between admission and
// authentication.
inline constexpr std::uint64_t waiting_to_authenticate_limit = 128;

class AuthWaitGuard {
 public:
  AuthWaitGuard() = default;
  // For a connection whose count `server` has just taken.
  explicit AuthWaitGuard(std::shared_ptr<DeviceWsShared> server)
      : server_(std::move(server)), armed_(std::make_unique<std::atomic<bool>>(true)) {}
  AuthWaitGuard(AuthWaitGuard&&) noexcept = default;
  AuthWaitGuard& operator=(AuthWaitGuard&& other) noexcept {
    if (this != &other) {
      release();
      server_ = std::move(other.server_);
      armed_ = std::move(other.armed_);
    }
    return *this;
  }
  ~AuthWaitGuard() { release(); }

  // Gives the count back when it was still held.
  void release() {
    if (armed_ && armed_->exchange(false)) server_->waiting_to_authenticate.fetch_sub(1);
  }

 private:
  std::shared_ptr<DeviceWsShared> server_;
  std::unique_ptr<std::atomic<bool>> armed_;
};

struct PeerState {
  std::optional<std::string> token;
  std::shared_ptr<DeviceWsShared> server;
  std::set<std::string> subscriptions;  // ascending byte order
  std::map<std::string, std::uint64_t> cursors;
  PeerOutboxSender outbox;
  std::uint64_t id = 0;
  AuthWaitGuard auth_wait;
  std::optional<std::map<std::string, std::uint8_t>> server_roles;
  bool authenticated = false;
  std::optional<bool> device_access;
  // When the two membership answers above were received; each is asked again a minute on.
  std::optional<std::chrono::steady_clock::time_point> server_roles_at;
  std::optional<std::chrono::steady_clock::time_point> device_access_at;
  bool closing = false;  // the peer is to be dropped without a closing handshake
};

// The next peer id: 1 for the process's first upgraded peer, never reused, also not across
// a stop and start of the server.
[[nodiscard]] std::uint64_t take_peer_id();
// The id the next upgraded peer will get, without taking it.
[[nodiscard]] std::uint64_t peek_next_peer_id();

}  // namespace vantrel::supervisor::device_ws
