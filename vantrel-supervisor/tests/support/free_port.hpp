// A TCP port on 127.0.0.1 that nothing listens on, for a child program told
// which port to listen on before it starts.
#pragma once

#include <cstdint>

namespace vantrel::test {

// A port the kernel just handed out and took back; another program could take
// it in the meantime, but ephemeral ports are handed out in turn, so that is
// unlikely.
[[nodiscard]] std::uint16_t free_loopback_port();

}  // namespace vantrel::test
