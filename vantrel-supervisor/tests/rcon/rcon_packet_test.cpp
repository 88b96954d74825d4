#include "supervisor/rcon/rcon_packet.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "supervisor/rcon/tcp_socket.hpp"

namespace vantrel::supervisor {
namespace {

const std::string not_answering = "this server is not answering its console right now.";
const std::string unreadable = "this server's console sent something unreadable.";

// Two connected stream sockets: the code under test uses one end, the test the other.
struct SocketPair {
  TcpSocket ours;
  TcpSocket theirs;

  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = TcpSocket(fds[0]);
    theirs = TcpSocket(fds[1]);
    set_receive_time_limit(ours.fd(), std::chrono::seconds(5));
  }

  void send_raw(std::string_view bytes) const {
    ASSERT_EQ(::send(theirs.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
};

std::string le32(std::int32_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((static_cast<std::uint32_t>(value) >> shift) & 0xFFu));
  }
  return out;
}

TEST(RconPacket, WritesSizeIdTypeBodyAndTwoZeroBytes) {
  SocketPair pair;
  ASSERT_TRUE(rcon_write_packet(pair.ours.fd(), 0x01020304, 2, "list"));
  std::string received(18, '\xff');
  ASSERT_EQ(::recv(pair.theirs.fd(), received.data(), received.size(), MSG_WAITALL), 18);
  EXPECT_EQ(received, le32(14) + le32(0x01020304) + le32(2) + "list" + std::string(2, '\0'));
}

TEST(RconPacket, ReadsBodiesAsTheServerSentThem) {
  struct Case {
    std::string name;
    std::string after_size;  // id, type and body bytes
    std::int32_t id;
    std::int32_t type;
    std::string body;
  };
  const Case cases[] = {
      {"empty body", le32(7) + le32(0) + std::string(2, '\0'), 7, 0, ""},
      {"negative id", le32(-1) + le32(2) + std::string(2, '\0'), -1, 2, ""},
      {"terminated body", le32(5) + le32(0) + "hello" + std::string(2, '\0'), 5, 0, "hello"},
      {"no terminating zero bytes", le32(5) + le32(0) + "hello", 5, 0, "hello"},
      {"stops at the first zero byte", le32(5) + le32(0) + std::string("ab\0cd", 5), 5, 0, "ab"},
      {"invalid UTF-8 replaced", le32(5) + le32(0) + "a\xff\xe2\x82z" + std::string(2, '\0'), 5, 0,
       "a\xef\xbf\xbd\xef\xbf\xbdz"},
      {"largest size", le32(5) + le32(0) + std::string(65536 - 8, 'x'), 5, 0, std::string(65536 - 8, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    pair.send_raw(le32(static_cast<std::int32_t>(c.after_size.size())) + c.after_size);
    auto packet = rcon_read_packet(pair.ours.fd());
    ASSERT_TRUE(packet) << packet.error();
    EXPECT_EQ(packet->id, c.id);
    EXPECT_EQ(packet->type, c.type);
    EXPECT_EQ(packet->body, c.body);
  }
}

TEST(RconPacket, RefusesSizeFieldsOutOfRange) {
  for (std::int32_t size : {9, 65537, 0, -1, -2147483647 - 1}) {
    SCOPED_TRACE(size);
    SocketPair pair;
    pair.send_raw(le32(size) + std::string(16, '\0'));
    auto packet = rcon_read_packet(pair.ours.fd());
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error(), unreadable);
  }
}

std::string packet_bytes(std::int32_t id, std::string_view body) {
  return le32(static_cast<std::int32_t>(body.size() + 10)) + le32(id) + le32(0) + std::string(body) +
         std::string(2, '\0');
}

// A kept connection reads ahead: packets that share a read, and a packet longer than one
// read, come out whole and in order, and nothing is taken from the next one.
TEST(RconPacket, TheInboxReadsPacketsJoinedOrSplitInTheStream) {
  SocketPair pair;
  RconInbox inbox;
  const std::string largest = packet_bytes(4, std::string(65536 - 10, 'x'));
  pair.send_raw(packet_bytes(2, "first") + packet_bytes(3, "second") + largest.substr(0, 10));
  for (const auto& [id, body] : {std::pair{2, "first"}, std::pair{3, "second"}}) {
    auto packet = rcon_read_packet(pair.ours.fd(), inbox);
    ASSERT_TRUE(packet) << packet.error();
    EXPECT_EQ(packet->id, id);
    EXPECT_EQ(packet->body, body);
  }
  pair.send_raw(largest.substr(10) + packet_bytes(5, "next"));
  auto packet = rcon_read_packet(pair.ours.fd(), inbox);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_EQ(packet->id, 4);
  EXPECT_EQ(packet->body, std::string(65536 - 10, 'x'));
  packet = rcon_read_packet(pair.ours.fd(), inbox);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_EQ(packet->body, "next");
  EXPECT_TRUE(inbox.empty());

  pair.send_raw(le32(9) + std::string(9, '\0'));
  EXPECT_EQ(rcon_read_packet(pair.ours.fd(), inbox), std::unexpected(unreadable));
  SocketPair ending;
  RconInbox cut;
  ending.send_raw(packet_bytes(2, "cut").substr(0, 12));
  ending.theirs.close();
  EXPECT_EQ(rcon_read_packet(ending.ours.fd(), cut), std::unexpected(not_answering));
}

TEST(RconPacket, ConnectionEndingMidPacketIsNotAnswering) {
  for (std::string sent : {std::string(), std::string("\x0e\x00", 2), le32(14) + le32(1) + "ab"}) {
    SocketPair pair;
    pair.send_raw(sent);
    pair.theirs.close();
    auto packet = rcon_read_packet(pair.ours.fd());
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error(), not_answering);
  }
}

TEST(RconPacket, ReadTimingOutIsNotAnswering) {
  SocketPair pair;
  set_receive_time_limit(pair.ours.fd(), std::chrono::milliseconds(50));
  pair.send_raw(le32(14));
  auto packet = rcon_read_packet(pair.ours.fd());
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error(), not_answering);
}

TEST(RconPacket, WriteToClosedConnectionFailsWithoutSignal) {
  SocketPair pair;
  pair.theirs.close();
  // Without the no-signal flag this would end the test program with SIGPIPE.
  auto written = rcon_write_packet(pair.ours.fd(), 1, 2, "list");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), not_answering);
}

TEST(RconPacket, ReceiveTellsCloseFromTimeOutAndKeepsWhatItRead) {
  SocketPair pair;
  set_receive_time_limit(pair.ours.fd(), std::chrono::milliseconds(50));
  RconInbox inbox;
  auto waited = rcon_receive(pair.ours.fd(), inbox);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is_time_out(waited.error()));
  EXPECT_TRUE(inbox.empty());

  pair.send_raw("z");
  EXPECT_EQ(rcon_receive(pair.ours.fd(), inbox), 1u);
  EXPECT_EQ(inbox.bytes, "z");

  pair.theirs.close();
  EXPECT_EQ(rcon_receive(pair.ours.fd(), inbox), 0u);
  EXPECT_EQ(inbox.bytes, "z");
}

}  // namespace
}  // namespace vantrel::supervisor
