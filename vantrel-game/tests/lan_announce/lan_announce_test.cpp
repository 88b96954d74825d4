#include "game/lan_announce/lan_announce.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"

namespace vantrel::game::lan_announce {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A member of the Minecraft local-network group, as a game client on this computer is.
class GroupListener {
 public:
  GroupListener() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4445);
    address.sin_addr.s_addr = ::inet_addr("224.0.2.60");
    joined_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = ::inet_addr("224.0.2.60");
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    joined_ =
        joined_ && ::setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
  }

  [[nodiscard]] bool joined() const { return joined_; }

  // The next datagram carrying `payload` before `deadline`, with when it came.
  std::optional<Clock::time_point> next(const std::string& payload, Clock::time_point deadline) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{socket_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char bytes[1500];
      const ssize_t n = ::recv(socket_.get(), bytes, sizeof bytes, 0);
      // Other announcers on this computer may share the group.
      if (n > 0 && std::string(bytes, static_cast<std::size_t>(n)) == payload) return Clock::now();
    }
  }

 private:
  supervisor::unique_fd socket_;
  bool joined_ = false;
};

TEST(LanAnnounce, AStartedServerIsAnnouncedUntilItStops) {
  GroupListener listener;
  ASSERT_TRUE(listener.joined());
  test::TempDir dir;
  supervisor::ChildCommand command;
  command.program = test::test_program("scripted_host");
  command.args = {"host"};
  command.env_changes["VANTREL_HOST_DIR"] = (dir / "h").string();
  command.env_changes["VANTREL_SEAL_KEY_FILE"] = std::nullopt;
  auto host = test::HostProcess::start_command(command);
  ASSERT_TRUE(host.wait_listening());
  auto client = test::HostClient::connect(dir / "h" / "host.sock");
  ASSERT_TRUE(client);

  const std::string motd = fmt::format("My World {}", ::getpid());
  const std::string payload = fmt::format("[MOTD]{}[/MOTD][AD]25565[/AD]", motd);
  client->send(core::json::Value{{"cmd", "start"},
                                 {"serverId", "s1"},
                                 {"descriptor", {{"id", "fixture"}}},
                                 {"lanAnnounce", {{"motd", motd}, {"port", 25565}}},
                                 {"reqId", "r"}});
  ASSERT_TRUE(client->event_of("server-started"));
  EXPECT_TRUE(host.line_with("s1: announcing on 224.0.2.60:4445 every 1500 ms"));

  const auto first = listener.next(payload, Clock::now() + test::long_wait);
  ASSERT_TRUE(first);
  const auto second = listener.next(payload, *first + test::long_wait);
  ASSERT_TRUE(second);
  // One datagram per interval, not a stream.
  EXPECT_GE(*second - *first, std::chrono::milliseconds(1000));

  client->send(R"({"cmd":"stop","serverId":"s1"})");
  ASSERT_TRUE(client->event_of("server-stopped"));
  const auto stopped = Clock::now();
  // One may still be on its way; none is sent once the interval has run out.
  while (const auto late = listener.next(payload, stopped + std::chrono::milliseconds(2500))) {
    EXPECT_LT(*late - stopped, std::chrono::milliseconds(1500));
  }
}

TEST(LanAnnounce, AStoppedAnnouncementSendsNothingMore) {
  GroupListener listener;
  ASSERT_TRUE(listener.joined());
  const std::string motd = fmt::format("Direct {}", ::getpid());
  const std::string payload = fmt::format("[MOTD]{}[/MOTD][AD]1[/AD]", motd);
  auto announcer = start_lan_announce("direct", motd, 1);
  ASSERT_TRUE(announcer);
  ASSERT_TRUE(listener.next(payload, Clock::now() + test::long_wait));
  // Its first datagram came just now, so the thread sleeps: stopping it here is the
  // stop during the sleep.
  announcer->stop();
  const auto stopped = Clock::now();
  EXPECT_FALSE(listener.next(payload, stopped + std::chrono::milliseconds(2000)));
}

}  // namespace
}  // namespace vantrel::game::lan_announce
