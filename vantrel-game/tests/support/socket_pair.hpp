// A connected pair of local stream sockets: the host's end of a client's connection and
// the client's own.
#pragma once

#include "supervisor/unique_fd.hpp"

namespace vantrel::test {

struct SocketPair {
  supervisor::unique_fd host_side;
  supervisor::unique_fd client_side;
};

// A pair the test fails without, both ends closed on exec.
[[nodiscard]] SocketPair socket_pair();

}  // namespace vantrel::test
