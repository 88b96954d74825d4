// A plain TCP connection to a port on 127.0.0.1, for tests that play a peer by hand.
#pragma once

#include <cstdint>

#include "supervisor/unique_fd.hpp"

namespace vantrel::test {

// Connected to 127.0.0.1:port; empty when the connection cannot be made.
[[nodiscard]] supervisor::unique_fd connect_loopback(std::uint16_t port);

}  // namespace vantrel::test
