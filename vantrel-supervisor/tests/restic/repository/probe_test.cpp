#include "supervisor/restic/repository/probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/loopback_server.hpp"
#include "support/raw_tcp_fixture.hpp"
#include "support/rest_server.hpp"

namespace vantrel::supervisor::restic {
namespace {

using ProbeClock = RepositoryProbe::Clock;

TcpFarEnd probe_loopback(std::uint16_t port) { return TcpFarEnd{AF_INET, {127, 0, 0, 1}, port}; }

// A server on 127.0.0.1 that resets every connection as soon as it has taken it.
test::LoopbackServer resetting_server() {
  return test::LoopbackServer([](unique_fd connection, const std::atomic<bool>&) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
}

TEST(RepositoryProbe, ATlsServerAnswers) {
  test::RestServer server;
  RepositoryProbe probe("", std::chrono::milliseconds(100));
  EXPECT_TRUE(test::eventually([&] { return probe.step(probe_loopback(server.port()), ProbeClock::now()); }));
}

// Not a server that answers: one that is not there, one that resets every connection,
// one that takes the connection and says nothing.
TEST(RepositoryProbe, NoAnswerWhereNoServerSpeaksTls) {
  test::LoopbackServer resetting = resetting_server();
  test::RawTcpFixture silent({.reply = "", .close_after = false, .silent = true});
  struct Case {
    std::string name;
    std::uint16_t port;
    bool times_out;
  };
  const Case cases[] = {
      {"refused", test::free_loopback_port(), false},
      {"reset", resetting.port(), false},
      {"silent", silent.port(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryProbe probe("", std::chrono::milliseconds(100));
    const auto began = ProbeClock::now();
    bool answered = probe.step(probe_loopback(c.port), began);
    if (c.times_out) {
      ASSERT_TRUE(probe.trying());
      ASSERT_TRUE(test::eventually([&] { return silent.connections() == 1; }));
      answered = answered || probe.step(probe_loopback(c.port), ProbeClock::now());
      EXPECT_TRUE(probe.trying());
      // Its time is up: the try is dropped without an answer.
      answered = answered || probe.step(probe_loopback(c.port), began + RepositoryProbe::try_limit);
    } else {
      EXPECT_TRUE(test::eventually([&] {
        answered = answered || probe.step(probe_loopback(c.port), began);
        return !probe.trying();
      }));
    }
    EXPECT_FALSE(answered);
  }
}

TEST(RepositoryProbe, ServerNamesAreHostNamesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"rest:https://backups.example/demo/", "backups.example"},
      {"rest:https://user:secret@host.example:8000/r/", "host.example"},
      {"rest:https://127.0.0.1:8000/r/", ""},
      {"REST:HTTPS://[::1]:8000/r", ""},
      {"rest:https://", ""},
  };
  for (const auto& [repository, name] : cases) EXPECT_EQ(repository_server_name(repository), name) << repository;
}

}  // namespace
}  // namespace vantrel::supervisor::restic
