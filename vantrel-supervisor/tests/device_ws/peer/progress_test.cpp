#include "supervisor/device_ws/peer/progress.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "supervisor/sockets/tcp_info_counts.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/loopback_connect.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using Clock = PeerProgress::Clock;

// Writes `bytes` to the peer and waits until its end has acknowledged them all.
void sent_and_acknowledged(const test::LoopbackPair& pair, std::size_t bytes) {
  const auto before = tcp_bytes_acked(pair.accepted.get());
  ASSERT_TRUE(before);
  const std::string text(bytes, 'x');
  ASSERT_EQ(::write(pair.accepted.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_TRUE(test::eventually([&] { return tcp_bytes_acked(pair.accepted.get()) == *before + bytes; }));
}

// A peer is idle from the last look that saw its connection acknowledge bytes; a look sees
// nothing before its period has passed, and the wait never began before what waits for the
// peer did.
TEST(PeerProgress, APeerIsIdleFromTheLastLookThatSawItsBytesAcknowledged) {
  const test::LoopbackPair pair = test::connect_loopback_pair();
  ASSERT_TRUE(pair.accepted);
  const auto start = Clock::now();
  PeerProgress progress(pair.accepted.get(), 100ms, start);
  EXPECT_EQ(progress.next_look(), start + 100ms);
  EXPECT_EQ(progress.idle_since(start - 5s), start);
  EXPECT_EQ(progress.idle_since(start + 1s), start + 1s);

  // Bytes taken before the period has passed are not looked at yet.
  sent_and_acknowledged(pair, 1'000);
  progress.look(pair.accepted.get(), start + 50ms);
  EXPECT_EQ(progress.idle_since(start), start);
  EXPECT_EQ(progress.next_look(), start + 100ms);
  // The look once it is due sees them.
  progress.look(pair.accepted.get(), start + 120ms);
  EXPECT_EQ(progress.idle_since(start), start + 120ms);
  EXPECT_EQ(progress.next_look(), start + 220ms);

  // A peer that takes nothing more stays idle from then, however often it is looked at.
  progress.look(pair.accepted.get(), start + 300ms);
  progress.look(pair.accepted.get(), start + 2s);
  EXPECT_EQ(progress.idle_since(start), start + 120ms);

  // It takes bytes again.
  sent_and_acknowledged(pair, 1'000);
  progress.look(pair.accepted.get(), start + 3s);
  EXPECT_EQ(progress.idle_since(start), start + 3s);
}

// A socket that answers no count (closed meanwhile, or no TCP connection) is no sign that
// the peer took anything.
TEST(PeerProgress, ASocketWithoutACountIsNoProgress) {
  const test::LoopbackPair pair = test::connect_loopback_pair();
  ASSERT_TRUE(pair.accepted);
  const auto start = Clock::now();
  PeerProgress progress(pair.accepted.get(), 10ms, start);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const unique_fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  progress.look(read_end.get(), start + 1s);
  progress.look(-1, start + 2s);
  EXPECT_EQ(progress.idle_since(start), start);
  // The count the connection had is still the one compared with.
  progress.look(pair.accepted.get(), start + 3s);
  EXPECT_EQ(progress.idle_since(start), start);
  sent_and_acknowledged(pair, 10);
  progress.look(pair.accepted.get(), start + 4s);
  EXPECT_EQ(progress.idle_since(start), start + 4s);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
