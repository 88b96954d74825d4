#include "game/runner/network/socket_tables.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

using core::net::Ipv4Address;
using core::net::Ipv6Address;

constexpr std::string_view tcp_heading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A table line as the kernel writes it, with the given local address, state and inode.
std::string table_line(std::string_view local, std::string_view state, std::string_view inode) {
  return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::string(inode) +
         " 1 0000000000000000 100 0 0 10 0";
}

ListenerEndpoint v4(ListenerProtocol protocol, std::uint16_t port, Ipv4Address address) {
  return ListenerEndpoint{protocol, port, address};
}

ListenerEndpoint v6(ListenerProtocol protocol, std::uint16_t port, Ipv6Address address) {
  return ListenerEndpoint{protocol, port, address};
}

TEST(SocketTables, LinesGiveTheListenersOfTheProcessInodes) {
  using P = ListenerProtocol;
  const Ipv6Address loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Ipv6Address mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  struct Case {
    const char* what;
    SocketTable table;
    std::string line;
    std::optional<ListenerEndpoint> expected;
  };
  const std::vector<Case> cases{
      {"tcp listening on 127.0.0.1", SocketTable::tcp, table_line("0100007F:1F90", "0A", "4242"),
       v4(P::tcp, 8080, {127, 0, 0, 1})},
      {"tcp listening on 0.0.0.0", SocketTable::tcp, table_line("00000000:6987", "0A", "4242"),
       v4(P::tcp, 27015, {0, 0, 0, 0})},
      {"tcp connected, not listening", SocketTable::tcp, table_line("0100007F:1F90", "01", "4242"), std::nullopt},
      {"tcp state in lower case is not 0A", SocketTable::tcp, table_line("0100007F:1F90", "0a", "4242"), std::nullopt},
      {"udp in state 07", SocketTable::udp, table_line("0100007F:3039", "07", "4242"),
       v4(P::udp, 12345, {127, 0, 0, 1})},
      {"udp in state 01", SocketTable::udp, table_line("0200A8C0:3039", "01", "4242"),
       v4(P::udp, 12345, {192, 168, 0, 2})},
      {"tcp6 on ::1", SocketTable::tcp6, table_line("00000000000000000000000001000000:1F90", "0A", "4242"),
       v6(P::tcp, 8080, loopback6)},
      {"udp6 on an IPv4-mapped address, lower-case digits", SocketTable::udp6,
       table_line("0000000000000000ffff00000100007f:0050", "07", "4242"), v6(P::udp, 80, mapped)},
      {"a port with a plus sign", SocketTable::tcp, table_line("0100007F:+1F90", "0A", "4242"),
       v4(P::tcp, 8080, {127, 0, 0, 1})},
      {"another inode", SocketTable::tcp, table_line("0100007F:1F90", "0A", "4243"), std::nullopt},
      {"an inode that only begins like one of ours", SocketTable::tcp, table_line("0100007F:1F90", "0A", "42420"),
       std::nullopt},
      {"a port above 16 bits", SocketTable::tcp, table_line("0100007F:10000", "0A", "4242"), std::nullopt},
      {"an empty port", SocketTable::tcp, table_line("0100007F:", "0A", "4242"), std::nullopt},
      {"seven address digits", SocketTable::tcp, table_line("100007F:1F90", "0A", "4242"), std::nullopt},
      {"a non-hexadecimal address", SocketTable::tcp, table_line("0100007G:1F90", "0A", "4242"), std::nullopt},
      {"no colon in the address", SocketTable::tcp, table_line("0100007F1F90", "0A", "4242"), std::nullopt},
      {"fewer than ten fields", SocketTable::udp, "   0: 0100007F:3039 00000000:0000 07 0:0 0:0 0 1000 0",
       std::nullopt},
  };
  const std::vector<std::string> inodes{"17", "4242"};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_socket_line(c.line, c.table, inodes), c.expected) << c.what;
  }
}

TEST(SocketTables, WholeTableSkipsItsHeadingAndKeepsTableOrder) {
  std::string text = std::string(tcp_heading) + table_line("0100007F:0002", "0A", "10") + "\n" +
                     table_line("0100007F:0001", "0A", "11") + "\n" + table_line("0100007F:0003", "0A", "99") + "\n";
  auto found = listeners_in_table(text, SocketTable::tcp, {"10", "11"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].port, 2);
  EXPECT_EQ(found[1].port, 1);
  // A first line that would parse is still the heading.
  EXPECT_TRUE(listeners_in_table(table_line("0100007F:0002", "0A", "10"), SocketTable::tcp, {"10"}).empty());
}

TEST(SocketTables, EndpointOrderIsProtocolPortThenIpv4BeforeIpv6) {
  using P = ListenerProtocol;
  std::vector<ListenerEndpoint> sorted{
      v4(P::tcp, 1, {127, 0, 0, 1}), v4(P::tcp, 2, {0, 0, 0, 0}), v4(P::tcp, 2, {127, 0, 0, 1}), v6(P::tcp, 2, {}),
      v4(P::udp, 1, {0, 0, 0, 0}),
  };
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) EXPECT_LT(sorted[i], sorted[i + 1]) << i;
  EXPECT_NE(v4(P::tcp, 2, {0, 0, 0, 0}), v6(P::tcp, 2, {}));
}

TEST(SocketTables, MissingTablesReadAsEmptyOtherFailuresAreErrors) {
  test::TempDir proc_net;
  test::write_file(proc_net / "tcp", std::string(tcp_heading));
  test::write_file(proc_net / "udp", std::string(tcp_heading));
  std::filesystem::create_directory(proc_net / "udp6");
  EXPECT_EQ(read_socket_table(proc_net.path(), SocketTable::tcp), std::string(tcp_heading));
  EXPECT_EQ(read_socket_table(proc_net.path(), SocketTable::tcp6), std::string());
  auto unreadable = read_socket_table(proc_net.path(), SocketTable::udp6);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), EISDIR);

  // The check without reading agrees with the reading.
  EXPECT_TRUE(check_socket_table(proc_net.path(), SocketTable::tcp).has_value());
  EXPECT_TRUE(check_socket_table(proc_net.path(), SocketTable::tcp6).has_value());
  EXPECT_EQ(check_socket_table(proc_net.path(), SocketTable::udp6), std::unexpected(EISDIR));
  for (SocketTable table : socket_tables) {
    EXPECT_TRUE(check_socket_table("/proc/net", table).has_value()) << socket_table_name(table);
  }
}

TEST(SocketTables, InodesOfProcessAreItsSocketLinksOnly) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  struct stat socket_stat {};
  ASSERT_EQ(::fstat(sock, &socket_stat), 0);
  struct stat pipe_stat {};
  ASSERT_EQ(::fstat(pipe_ends[0], &pipe_stat), 0);

  DIR* listing = ::opendir("/proc/self/fd");
  ASSERT_NE(listing, nullptr);
  auto inodes = socket_inodes_of_process(listing);
  ::closedir(listing);
  auto has = [&](ino_t inode) {
    return std::find(inodes.begin(), inodes.end(), std::to_string(inode)) != inodes.end();
  };
  EXPECT_TRUE(has(socket_stat.st_ino));
  EXPECT_FALSE(has(pipe_stat.st_ino));
  ::close(sock);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace vantrel::game::runner
