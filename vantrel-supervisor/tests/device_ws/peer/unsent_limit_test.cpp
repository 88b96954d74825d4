#include "supervisor/device_ws/peer/unsent_limit.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>

#include "supervisor/sockets/tcp_info_counts.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/loopback_connect.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using Clock = PeerUnsentLimit::Clock;

constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

int unsent_limit_of(int socket) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, &size) != 0) return -1;
  return bytes;
}

// Sends `bytes` to the peer, which reads them, and waits until they are all acknowledged.
void taken(const test::LoopbackPair& pair, std::size_t bytes) {
  const auto before = tcp_bytes_acked(pair.accepted.get());
  ASSERT_TRUE(before);
  const std::string text(64 * 1024, 'x');
  std::size_t written = 0;
  std::string sink(64 * 1024, '\0');
  while (written < bytes) {
    const std::size_t chunk = std::min(text.size(), bytes - written);
    const ssize_t wrote = ::write(pair.accepted.get(), text.data(), chunk);
    ASSERT_GT(wrote, 0);
    written += static_cast<std::size_t>(wrote);
    for (std::size_t read = 0; read < static_cast<std::size_t>(wrote);) {
      const ssize_t got = ::read(pair.connected.get(), sink.data(), sink.size());
      ASSERT_GT(got, 0);
      read += static_cast<std::size_t>(got);
    }
  }
  ASSERT_TRUE(test::eventually([&] { return tcp_bytes_acked(pair.accepted.get()) == *before + bytes; }));
}

// A new peer is slow until it shows otherwise: the kernel may hold the slow peer's bound
// unsent for it, and nothing is known yet to hold its console text back by.
TEST(PeerUnsentLimit, ANewPeerIsSlowButItsConsoleIsNotHeldBackOnAGuess) {
  const test::LoopbackPair pair = test::connect_loopback_pair();
  ASSERT_TRUE(pair.accepted);
  const PeerUnsentLimit limit(pair.accepted.get(), Clock::now());
  EXPECT_EQ(unsent_limit_of(pair.accepted.get()), slow_peer_unsent);
  EXPECT_FALSE(limit.fast());
  EXPECT_EQ(limit.console_bytes(), unbounded);
}

// The rate a peer acknowledges bytes at, taken once a period has passed, makes it fast at
// `fast_peer_rate` and slow again only below half of it; the kernel's bound follows. A slow
// peer's console text is about a second of its reading, and never less than the floor.
TEST(PeerUnsentLimit, APeerIsJudgedByTheRateItAcknowledgesBytesAt) {
  const test::LoopbackPair pair = test::connect_loopback_pair();
  ASSERT_TRUE(pair.accepted);
  const auto start = Clock::now();
  PeerUnsentLimit limit(pair.accepted.get(), start);

  // A look before the period is over judges nothing.
  taken(pair, 1024 * 1024);
  limit.look(pair.accepted.get(), start + unsent_limit_period / 2);
  EXPECT_FALSE(limit.fast());
  EXPECT_EQ(limit.console_bytes(), unbounded);
  // A mebibyte in a second is fast.
  limit.look(pair.accepted.get(), start + 1s);
  EXPECT_TRUE(limit.fast());
  EXPECT_EQ(unsent_limit_of(pair.accepted.get()), fast_peer_unsent);
  EXPECT_EQ(limit.console_bytes(), unbounded);

  // Above half the rate it stays fast.
  taken(pair, fast_peer_rate * 3 / 4);
  limit.look(pair.accepted.get(), start + 2s);
  EXPECT_TRUE(limit.fast());
  // Below half of it, it is slow again, with the slow bound.
  taken(pair, fast_peer_rate / 4);
  limit.look(pair.accepted.get(), start + 3s);
  EXPECT_FALSE(limit.fast());
  EXPECT_EQ(unsent_limit_of(pair.accepted.get()), slow_peer_unsent);
  EXPECT_NE(limit.console_bytes(), unbounded);

  // A peer that takes next to nothing for a while is held to the floor.
  for (int second = 4; second < 40; ++second) limit.look(pair.accepted.get(), start + std::chrono::seconds(second));
  EXPECT_FALSE(limit.fast());
  EXPECT_EQ(limit.console_bytes(), slow_peer_console_bytes);
  // One that takes 100 kB a second holds about a second of it: its rate is smoothed over the
  // last looks, so it comes up to it a look at a time.
  std::size_t last = slow_peer_console_bytes;
  for (int second = 40; second < 52; ++second) {
    taken(pair, 100'000);
    limit.look(pair.accepted.get(), start + std::chrono::seconds(second));
    EXPECT_GE(limit.console_bytes(), last);
    last = limit.console_bytes();
  }
  EXPECT_FALSE(limit.fast());
  EXPECT_GT(limit.console_bytes(), 90'000u);
  EXPECT_LE(limit.console_bytes(), 100'000u);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
