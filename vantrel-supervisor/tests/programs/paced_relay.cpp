// What stands between a browser and the device's socket in the tests of slow browsers: a
// relay on 127.0.0.1 that carries each connection to a port and passes on what the port
// sends at a set pace. Started as `paced_relay TARGET_PORT BYTES_PER_SECOND MODE`, it prints
// "port N" (where clients connect) and then, every tenth of a second, "held N waiting M" (the
// most bytes it has held for its clients so far, and the most that the port had sent and was
// not passed on yet, in the kernel or in the relay, since the pace last changed). A line
// "rate N" on its standard input sets the pace of every connection to N bytes a second from
// then on (0 stops them until the next); it ends when its standard input does.
//
//   reader  reads the port's bytes at the pace, in small steps, and only while its client
//           has taken what it was given: a browser's own slow connection, or a relay that
//           reads at its client's pace. What it has not read waits in the kernel.
//   eager   reads everything the port sends the moment it comes, as a tunnel does, and
//           passes it on to its client at the pace: the bytes wait in the relay, where the
//           port's kernel sees them as taken.
//
// What clients send is carried to the port at once.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/loopback_connect.hpp"
#include "support/paced_relay.hpp"

namespace {

std::atomic<std::uint64_t> most_held{0};
std::atomic<std::uint64_t> pace{0};
std::atomic<std::uint64_t> most_waiting{0};

[[noreturn]] void usage() {
  std::fputs("usage: paced_relay TARGET_PORT BYTES_PER_SECOND reader|eager\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) usage();
  const auto target = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const std::uint64_t rate = std::strtoull(argv[2], nullptr, 10);
  const std::string mode = argv[3];
  if (target == 0 || rate == 0 || (mode != "reader" && mode != "eager")) usage();
  const bool eager = mode == "eager";
  pace.store(rate);

  const vantrel::test::LoopbackListener listening = vantrel::test::listen_loopback(16);
  if (!listening.socket) {
    std::perror("paced_relay: listen");
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(listening.port));
  std::fflush(stdout);
  const int listener = listening.socket.get();

  std::thread([listener, target, eager] {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([=] {
        vantrel::test::relay_paced(client, target, pace, eager, -1, most_held, &most_waiting);
      }).detach();  // ends with its connection or the process
    }
  }).detach();  // ends with the process
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::printf("held %llu waiting %llu\n", static_cast<unsigned long long>(most_held.load()),
                  static_cast<unsigned long long>(most_waiting.load()));
      std::fflush(stdout);
    }
  }).detach();  // ends with the process

  // The end of standard input ends the relay.
  std::string input;
  char scratch[256];
  for (ssize_t got; (got = ::read(0, scratch, sizeof scratch)) > 0;) {
    input.append(scratch, static_cast<std::size_t>(got));
    for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
      unsigned long long rate_asked = 0;
      if (std::sscanf(input.substr(0, end).c_str(), "rate %llu", &rate_asked) == 1) {
        pace.store(rate_asked);
        most_waiting.store(0);
      }
    }
  }
  return 0;
}
