// A plain TCP connection to a port on 127.0.0.1, and a plain listener there, for tests that
// play a peer or a relay by hand.
#pragma once

#include <cstdint>

#include "supervisor/unique_fd.hpp"

namespace vantrel::test {

// Connected to 127.0.0.1:port; empty when the connection cannot be made.
[[nodiscard]] supervisor::unique_fd connect_loopback(std::uint16_t port);

// A socket listening on 127.0.0.1 at a port the kernel picked, and that port.
struct LoopbackListener {
  supervisor::unique_fd socket;  // empty when it could not listen
  std::uint16_t port = 0;
};
[[nodiscard]] LoopbackListener listen_loopback(int backlog);

// Both ends of one TCP connection on 127.0.0.1: the one accepted (the server's, say) and the
// one that connected; both empty when it cannot be made.
struct LoopbackPair {
  supervisor::unique_fd accepted;
  supervisor::unique_fd connected;
};
[[nodiscard]] LoopbackPair connect_loopback_pair();

}  // namespace vantrel::test
