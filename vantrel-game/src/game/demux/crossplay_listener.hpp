// The crossplay listener: one local port shared by a Minecraft Java server and Geyser's
// signaling service. Each accepted connection is sorted by its first bytes (a TLS record
// or an HTTP request goes to the signaling service, anything else to the Java server),
// connected to its target, given the bytes already read, and relayed both ways until
// either side closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "game/protocol/crossplay.hpp"

namespace vantrel::game::demux {

// How long a connection may stay silent before it is handed to the Java server with
// whatever it sent, and how many bytes decide.
inline constexpr std::chrono::seconds kDemuxPeekDeadline{3};
inline constexpr std::size_t kDemuxDecidingBytes = 4;
// Connections one listener relays at once, from their acceptance to their end.
inline constexpr std::size_t kDemuxMostConnections = 256;

class DemuxThreads;

// The running listener. Stopping it (also done when it goes away) ends every wait on the
// listening socket at once and closes it; connections being relayed go on.
class CrossplayListener {
 public:
  explicit CrossplayListener(std::shared_ptr<DemuxThreads> threads) : threads_(std::move(threads)) {}
  CrossplayListener(CrossplayListener&&) noexcept = default;
  CrossplayListener& operator=(CrossplayListener&&) = delete;
  ~CrossplayListener();

  void stop();

 private:
  std::shared_ptr<DemuxThreads> threads_;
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
