// Announcing a running Minecraft server on the local network: one datagram with its
// message of the day and port to the Minecraft multicast group every 1.5 s, on a thread
// of its own, until the server's record lets go of the announcement.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/unique_fd.hpp"

namespace vantrel::game::lan_announce {

// The handle of a running announcement. Stopping it (or dropping it) raises the flag the
// thread reads at the start of each cycle: no datagram goes out after that, and the
// thread ends, closing its socket, within one interval.
class LanAnnouncer {
 public:
  explicit LanAnnouncer(std::shared_ptr<std::atomic<bool>> stop_flag) : stop_flag_(std::move(stop_flag)) {}
  LanAnnouncer(LanAnnouncer&&) noexcept = default;
  LanAnnouncer& operator=(LanAnnouncer&& other) noexcept {
    if (this != &other) {
      stop();
      stop_flag_ = std::move(other.stop_flag_);
    }
    return *this;
  }
  LanAnnouncer(const LanAnnouncer&) = delete;
  LanAnnouncer& operator=(const LanAnnouncer&) = delete;
  ~LanAnnouncer() { stop(); }

  void stop() {
    if (stop_flag_) stop_flag_->store(true);
    stop_flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_flag_;
};

// What the announcing thread owns.
struct LanAnnounceJob {
  std::string payload;
  std::string group;
  std::uint16_t port = 0;
  std::chrono::nanoseconds interval{};
  std::shared_ptr<std::atomic<bool>> stop_flag;
  supervisor::unique_fd socket;
};

// Builds the announcement, binds a UDP socket to 0.0.0.0 (any port, broadcast allowed,
// multicast time-to-live 1 so nothing leaves the local segment), starts the thread and
// logs where it announces. Nothing, after one log line, when the socket cannot be bound.
[[nodiscard]] std::optional<LanAnnouncer> start_lan_announce(const std::string& server_id, std::string_view motd,
                                                             std::uint16_t port);

// The thread's body: send, sleep the whole interval, until the flag is raised. Send
// failures (no route to the group, say) are silent and retried every interval.
void lan_announce_loop(LanAnnounceJob job);

}  // namespace vantrel::game::lan_announce
