#include "support/silent_flood.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "support/loopback_connect.hpp"

namespace vantrel::test {

SilentFlood::SilentFlood(std::uint16_t port, std::size_t connections)
    : stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this, port, connections] { run(port, connections); }) {}

SilentFlood::~SilentFlood() {
  const std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void SilentFlood::run(std::uint16_t port, std::size_t connections) {
  std::vector<supervisor::unique_fd> held;
  std::vector<pollfd> watched(connections + 1);
  watched[0] = pollfd{stop_.get(), POLLIN, 0};
  for (std::size_t i = 0; i < connections; ++i) {
    held.push_back(connect_loopback(port));
    watched[i + 1] = pollfd{held.back().get(), POLLIN, 0};
  }
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) return;
    for (std::size_t i = 0; i < connections; ++i) {
      // A connection that never sends is only ever readable at its end.
      if (watched[i + 1].revents == 0) continue;
      held[i] = connect_loopback(port);
      watched[i + 1].fd = held[i].get();
      watched[i + 1].revents = 0;
      ++reopened_;
    }
  }
}

}  // namespace vantrel::test
