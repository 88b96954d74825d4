// A TCP port on 127.0.0.1 that nothing listens on, for a child program told
// which port to listen on before it starts.
#pragma once

#include <cstdint>

namespace vantrel::test {

// A port that is free for both TCP and UDP on 127.0.0.1, picked at random below the
// kernel's range of ephemeral ports. A port the kernel hands out for bind(0) would be
// handed out again to any outgoing connection of the many tests running beside this
// one, and taken before the child listens on it; ports below that range are only ever
// taken by name. A port handed out is also held for the rest of the process against the
// other test processes on the machine, which pick from the same range.
[[nodiscard]] std::uint16_t free_loopback_port();

// True when a server could listen on TCP 127.0.0.1 at `port` now, binding it as servers
// do (SO_REUSEADDR, so connections of earlier listeners that are still closing do not
// count); false while another socket listens there.
[[nodiscard]] bool tcp_port_takes_listener(std::uint16_t port);

}  // namespace vantrel::test
