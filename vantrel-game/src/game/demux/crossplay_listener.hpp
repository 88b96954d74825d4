// The crossplay listener: one local port shared by a Minecraft Java server and Geyser's
// signaling service. Each accepted connection is sorted by its first bytes (a TLS record
// or an HTTP request goes to the signaling service, anything else to the Java server),
// connected to its target, given the bytes already read, and relayed both ways until
// either side closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "game/protocol/crossplay.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::demux {

// How long a connection may stay silent before it is handed to the Java server with
// whatever it sent, and how many bytes decide.
inline constexpr std::chrono::seconds kDemuxPeekDeadline{3};
inline constexpr std::size_t kDemuxDecidingBytes = 4;
// Connections one listener relays at once, from their acceptance to their end.
inline constexpr std::size_t kDemuxMostConnections = 256;

// How a stop reaches the accept loop: the flag, read between accepts, and an event the
// kernel delivers to the loop's wait, so that an idle loop never has to wake to look.
struct DemuxStopSignal {
  std::atomic<bool> requested{false};
  supervisor::unique_fd event;  // an eventfd, readable once a stop was requested
};

// The running listener. Stopping it (also done when it goes away) ends the accept loop at
// once and closes the listening socket; connections being relayed go on.
class CrossplayListener {
 public:
  CrossplayListener(std::shared_ptr<DemuxStopSignal> stop, supervisor::ThreadHandle<void> thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  CrossplayListener(CrossplayListener&&) noexcept = default;
  CrossplayListener& operator=(CrossplayListener&&) = delete;
  ~CrossplayListener() { stop(); }

  void stop();

 private:
  std::shared_ptr<DemuxStopSignal> stop_;
  std::optional<supervisor::ThreadHandle<void>> thread_;
};

// Listens on 127.0.0.1 at the demultiplexer's port and starts the `crossplay-demux` thread. Error:
// the operating system's text of whichever step failed; nothing is left open then.
[[nodiscard]] std::expected<CrossplayListener, std::string> start_crossplay_listener(const protocol::DemuxSpec& spec);

// Ends the listener (see CrossplayListener::stop).
void stop_crossplay_listener(CrossplayListener& listener);

enum class DemuxTarget { java, signaling };

// The target for the first bytes of a connection: a TLS handshake record (0x16 0x03) or
// one of the HTTP methods GET, POST, HEAD, PUT, OPTIONS, DELETE and PATCH (case as
// written) go to the signaling service; anything else, nothing included, to Java.
[[nodiscard]] DemuxTarget choose_demux_target(std::string_view first_bytes);

}  // namespace vantrel::game::demux
